// The database connection string: splitting, reading and password masking.
//
// Properties, for any string: an error of ParseConnString quotes the string
// as MaskPassword gives it; and, for a string that splits, no byte of a
// password shows. The latter is checked by changing the string one letter
// or digit at a time into one the string does not hold: where the change
// alters nothing but the value of a password (`password`, `sslpassword`,
// the password of a URL), that byte must appear neither in the masked
// string nor in an error of ParseConnString, and whether the string reads
// must not change. (How much more than the passwords is masked may change:
// masking errs on the safe side.)

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "db/conninfo.h"

namespace tf::db {
namespace {

using fuzz::Failed;

// Each letter or digit is tried in turn, so the cost grows with the square
// of the length; passwords and what surrounds them are short.
constexpr std::size_t kMaxLength = 512;

bool IsPasswordKey(std::string_view key) {
  auto lower_equals = [&](std::string_view want) {
    if (key.size() != want.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
      char c = key[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != want[i]) return false;
    }
    return true;
  };
  return lower_equals("password") || lower_equals("sslpassword");
}

// A byte of the same kind as `c` that `used` does not hold, so that a
// change to it keeps the string's shape (a hex digit stays one) and is
// found wherever it shows; '\0' when every such byte is used. "x" is left
// out: masks are made of it.
char Unused(char c, const std::array<bool, 256>& used) {
  std::string_view kind;
  if (c >= '0' && c <= '9') {
    kind = "0123456789";
  } else if (c >= 'a' && c <= 'f') {
    kind = "abcdef";
  } else if (c >= 'A' && c <= 'F') {
    kind = "ABCDEF";
  } else if (c >= 'a' && c <= 'z') {
    kind = "ghijklmnopqrstuvwyz";
  } else {
    kind = "GHIJKLMNOPQRSTUVWXYZ";
  }
  for (const char k : kind) {
    if (!used[static_cast<unsigned char>(k)]) return k;
  }
  return '\0';
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// Whether `a` and `b` are the same but for password values, which differ.
bool DifferInPasswordsOnly(const ConnPairs& a, const ConnPairs& b) {
  if (a.size() != b.size()) return false;
  bool differ = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first) return false;
    if (a[i].second == b[i].second) continue;
    if (!IsPasswordKey(a[i].first)) return false;
    differ = true;
  }
  return differ;
}

// ParseConnString reads the service file and probes the certificate files
// the string names. A device or a pipe could block it or never end, and a
// large file take long: such strings are split and masked, not read.
bool FilesSafe(const ConnPairs& pairs) {
  for (const auto& [key, value] : pairs) {
    if (key != "servicefile" && key != "sslcert" && key != "sslkey" &&
        key != "sslrootcert") {
      continue;
    }
    struct stat st {};
    if (::stat(value.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode) || st.st_size > (1 << 20)) return false;
  }
  return true;
}

const ConnEnv& Env() {
  static const ConnEnv env = [] {
    ConnEnv e;
    e.default_host = "/run/ticketfeed-fuzz";
    e.sys_conf_dir = "/nonexistent/ticketfeed-fuzz";
    return e;
  }();
  return env;
}

}  // namespace
}  // namespace tf::db

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  namespace db = tf::db;
  using tf::fuzz::Failed;
  if (size > db::kMaxLength) return 0;
  const std::string conninfo(tf::fuzz::AsText(data, size));
  const std::string masked = db::MaskPassword(conninfo);
  tf::Result<db::ConnPairs> split = db::SplitConnString(conninfo);
  if (split && !db::FilesSafe(*split)) return 0;

  const tf::Result<db::ConnSettings> read =
      db::ParseConnString(conninfo, db::Env());
  if (!read &&
      !read.error().message.starts_with("cannot parse `" + masked + "`: ")) {
    Failed("an error that does not quote the masked string",
           {{"masked", masked}, {"error", read.error().message}});
  }
  if (!split) return 0;
  bool has_password = false;
  for (const auto& [key, value] : *split) {
    has_password = has_password || (db::IsPasswordKey(key) && !value.empty());
  }
  if (!has_password) return 0;

  // Bytes that may show without giving anything away: the string's own and
  // those of the fixed words of its error.
  std::array<bool, 256> used{};
  for (const char c : conninfo) used[static_cast<unsigned char>(c)] = true;
  if (!read) {
    for (const char c : read.error().message) {
      used[static_cast<unsigned char>(c)] = true;
    }
  }
  for (std::size_t i = 0; i < conninfo.size(); ++i) {
    if (!db::IsAlnum(conninfo[i])) continue;
    const char mark = db::Unused(conninfo[i], used);
    if (mark == '\0') continue;
    std::string changed = conninfo;
    changed[i] = mark;
    tf::Result<db::ConnPairs> changed_split = db::SplitConnString(changed);
    if (!changed_split || !db::DifferInPasswordsOnly(*split, *changed_split)) {
      continue;
    }
    const std::string changed_masked = db::MaskPassword(changed);
    if (changed_masked.find(mark) != std::string::npos) {
      Failed("a byte of a password shows in the masked string",
             {{"string", changed}, {"masked", changed_masked}});
    }
    const tf::Result<db::ConnSettings> changed_read =
        db::ParseConnString(changed, db::Env());
    if (changed_read.has_value() != read.has_value()) {
      Failed("a byte of a password decides whether the string reads",
             {{"string", conninfo}, {"changed", changed}});
    }
    if (!changed_read &&
        changed_read.error().message.find(mark) != std::string::npos) {
      Failed("a byte of a password shows in an error",
             {{"string", changed}, {"error", changed_read.error().message}});
    }
  }
  return 0;
}
