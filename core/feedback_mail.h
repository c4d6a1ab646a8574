#pragma once
// The feedback form as one mail to the maker's feedback mailbox, over SMTP with implicit TLS.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace lexaro::core {

struct FeedbackAttachment {
  std::string name;
  std::string mime;
  std::vector<std::uint8_t> data;
};

struct FeedbackPayload {
  std::string display_name;
  std::string from_email;
  std::string subject;
  std::string html_body;
  std::vector<FeedbackAttachment> attachments;
};

// Where the mail goes: LEXARO_FEEDBACK_SMTP_SERVER ("host" or "host:port", port 465 by default) and
// LEXARO_FEEDBACK_ADDRESS when set, else the values fixed at build time.
struct FeedbackAccount {
  std::string server;
  std::uint16_t port = 465;
  std::string address;
};
FeedbackAccount feedback_account();

// "feedback_password" in the configuration folder: read only when ORVANE_FEEDBACK_PASS is not set.
std::filesystem::path feedback_password_file();

// ORVANE_FEEDBACK_PASS as it is (empty included), else the password file with one trailing line
// break removed. Fails with "feedback mail is not configured" without either, or when the file can
// be read by others than its owner.
Result<std::string> feedback_password();

// Checks a bare address "user@example.com": "Missing domain or user", "Invalid email user",
// "Invalid email domain", "Unbalanced angle bracket" or "Invalid input".
Status check_mail_address(std::string_view address);

// A content type the attachment may carry: "image/png", "text/plain; charset=utf-8"; not "text",
// "a/b c", nor anything with a control character.
bool is_content_type(std::string_view mime);

// A header text as RFC 2047 encoded words when it needs them, CR and LF replaced by spaces:
// "Zoë" -> "=?UTF-8?B?Wm/Dqw==?=", "Hi" -> "Hi". Long texts are folded.
std::string encode_header_text(std::string_view text);

// Sends the payload from the feedback account's own mailbox (the user's name in its display name,
// the user's address as Reply-To). Answers "Invalid e-mail address: '{}'" before any connection,
// "feedback mail is not configured", or the SMTP client's text of the failed step.
Status send_feedback_mail(FeedbackPayload payload);

}  // namespace lexaro::core
