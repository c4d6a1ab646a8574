#include "core/feedback_mail.h"
#include "desktop/commands.h"

namespace lexaro::desktop {

namespace {

core::FeedbackPayload to_core(FeedbackPayload p) {
  core::FeedbackPayload out{
      std::move(p.display_name), std::move(p.from_email), std::move(p.subject), std::move(p.html_body), {}};
  out.attachments.reserve(p.attachments.size());
  for (FeedbackAttachment& a : p.attachments)
    out.attachments.push_back({std::move(a.name), std::move(a.mime), std::move(a.data)});
  return out;
}

}  // namespace

// Argument wrappers of the table.

Answer cmd_send_feedback(const DispatchContext&, Args& a) {
  LEXARO_TAKE(payload, a.record<FeedbackPayload>("payload", deserialize_feedback_payload));
  return null_or_error(core::send_feedback_mail(to_core(std::move(payload))));
}

}  // namespace lexaro::desktop
