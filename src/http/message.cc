/*
 * Answers questions about a received request from its stored text, and records a handler's reply
 * in memory until it is taken for sending. Header names are put into one spelling as they are
 * stored, so the lookups in the writer compare whole strings. The first status written, whether by
 * WriteHeader or by a body write, freezes headers and sent status for good. Body bytes sit either
 * in the writer's own string or in a shared one, not in both. Actions waiting on a deferred reply
 * queue up and run once it is final.
 */
#include "http/message.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "http/path.h"
#include "util/ascii.h"

namespace tf::http {
namespace {

bool IsFieldNameByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b >= 0x7f) return false;
  return std::string_view(R"("(),/:;<=>?@[\]{})").find(c) ==
         std::string_view::npos;
}

// "content-type" -> "Content-Type", so that names set in any spelling meet.
// A name holding bytes a field name cannot have is kept as it is.
std::string CanonicalName(std::string_view name) {
  std::string out(name);
  // One unfit byte leaves the whole name alone, so "bad name" and "Bad Name" stay two different
  // headers.
  if (!std::ranges::all_of(out, IsFieldNameByte)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

bool AllowsBody(int status) {
  return !(status / 100 == 1 || status == 204 || status == 304);
}

}  // namespace

std::string_view Request::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualsIgnoringAsciiCase(h.name, name)) return h.value;
  }
  return {};
}

std::string_view Request::RawPath() const {
  if (std::optional<TargetParts> parts = SplitTarget(target))
    return parts->path;
  // Reached for targets that do not split, such as "odd?q", which gives "odd". Without a '?' the
  // find gives npos and the whole target is returned.
  return std::string_view(target).substr(0, target.find('?'));
}

std::string_view Request::RawQuery() const {
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return {};
  return std::string_view(target).substr(q + 1);
}

// Once the status is written the headers have gone out, so later changes
// are dropped rather than half-applied.
void ResponseWriter::SetHeader(std::string_view name, std::string value) {
  if (header_written_) return;
  const std::string canonical = CanonicalName(name);
  auto first = std::ranges::find(headers_, canonical, &Header::name);
  if (first == headers_.end()) {
    headers_.push_back(Header{canonical, std::move(value)});
    return;
  }
  // The first match is overwritten where it stands and later ones are erased: setting X-Multi to 3
  // in [X-Multi 1, Content-Type b, X-Multi 2] leaves [X-Multi 3, Content-Type b].
  first->value = std::move(value);
  headers_.erase(
      std::remove_if(first + 1, headers_.end(),
                     [&](const Header& h) { return h.name == canonical; }),
      headers_.end());
}

void ResponseWriter::AddHeader(std::string_view name, std::string value) {
  if (header_written_) return;
  headers_.push_back(Header{CanonicalName(name), std::move(value)});
}

void ResponseWriter::DelHeader(std::string_view name) {
  if (header_written_) return;
  const std::string canonical = CanonicalName(name);
  std::erase_if(headers_, [&](const Header& h) { return h.name == canonical; });
}

std::string_view ResponseWriter::GetHeader(std::string_view name) const {
  const std::string canonical = CanonicalName(name);
  auto it = std::ranges::find(headers_, canonical, &Header::name);
  return it == headers_.end() ? std::string_view()
                              : std::string_view(it->value);
}

void ResponseWriter::WriteHeader(int status) {
  // Recorded before the early return: after WriteHeader(500) and WriteHeader(200), 500 is sent and
  // status() gives 200.
  last_status_ = status;
  if (header_written_) return;
  header_written_ = true;
  sent_status_ = status;
}

std::size_t ResponseWriter::Write(std::string_view data) {
  if (!header_written_) WriteHeader(200);
  // 1xx, 204 and 304 replies carry no body; the bytes are refused.
  if (!AllowsBody(sent_status_)) return 0;
  // Shared bytes are const, so they are copied into the writer's own string before appending.
  // Clearing the pointer makes body() read that string from here on.
  if (shared_body_) body_ = *std::exchange(shared_body_, nullptr);
  body_.append(data);
  return data.size();
}

std::size_t ResponseWriter::WriteShared(
    std::shared_ptr<const std::string> bytes) {
  if (!header_written_) WriteHeader(200);
  if (!AllowsBody(sent_status_)) return 0;
  // `bytes` must not be null, as both ways on dereference it.
  if (!body_.empty() || shared_body_) return Write(*bytes);
  shared_body_ = std::move(bytes);
  return shared_body_->size();
}

std::shared_ptr<Deferral> ResponseWriter::Defer() {
  std::shared_ptr<Deferral> deferral = deferral_.lock();
  // An expired deferral gives null and leaves the reply undeferred, so WhenFinal goes on running
  // actions at once.
  deferred_ = deferral != nullptr;
  return deferral;
}

void ResponseWriter::WhenFinal(
    std::function<void(const ResponseWriter&)> action) {
  if (deferred_) {
    final_actions_.push_back(std::move(action));
  } else {
    action(*this);
  }
}

void ResponseWriter::RunFinalActions() {
  // Cleared first, so an action registered by a running action runs at once instead of joining a
  // list already taken. The exchange empties the list, so a second call repeats nothing.
  deferred_ = false;
  for (auto& action : std::exchange(final_actions_, {})) action(*this);
}

void ErrorReply(ResponseWriter& w, std::string_view message, int status) {
  // A length set for the intended body would not match the error text. All header changes come
  // before WriteHeader, which ends them.
  w.DelHeader("Content-Length");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

}  // namespace tf::http
