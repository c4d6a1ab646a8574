#include "core/feedback_mail.h"
#include "desktop/commands.h"

namespace lexaro::desktop {

// Argument wrappers of the table.

Answer cmd_send_feedback(const DispatchContext&, Args& a) {
  return null_or_error(core::send_feedback_mail(std::move(a.record<FeedbackPayload>("payload"))));
}

}  // namespace lexaro::desktop
