#include "core/feedback_mail.h"
#include "desktop/commands.h"

namespace lexaro::desktop {

// Argument wrappers of the table.

Answer cmd_send_feedback(const DispatchContext&, Args& a) {
  LEXARO_TAKE(payload, a.record<FeedbackPayload>("payload", deserialize_feedback_payload));
  return null_or_error(core::send_feedback_mail(std::move(payload)));
}

}  // namespace lexaro::desktop
