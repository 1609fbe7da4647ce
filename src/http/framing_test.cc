/*
 * Runs FramingFault and ChunkExtensionsSound over tables of inputs and wanted answers. A loop
 * hands the rows to the function one by one, and SCOPED_TRACE puts the row's name into the message
 * of a failure. The checks are EXPECTs, so one failing row does not keep the later ones from
 * running.
 */
#include "http/framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tf::http {
namespace {

TEST(FramingFaultTest, Table) {
  // Left without a value, so it equals the nullopt that FramingFault gives for sound framing.
  const std::optional<std::string_view> sound;
  const std::optional<std::string_view> bad = "400 Bad Request";
  const std::optional<std::string_view> not_implemented = "501 Not Implemented";
  struct Case {
    std::string name;
    // One element per Transfer-Encoding field: {"chunked, gzip"} is one field with two codings,
    // {"chunked", "gzip"} is two fields. An empty vector means no such field and is accepted,
    // while {""} is a field that names nothing and gets 400.
    std::vector<std::string_view> transfer_encodings;
    std::size_t content_length_fields;
    unsigned version;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"no framing fields", {}, 0, 11, sound},
      {"Content-Length alone", {}, 1, 11, sound},
      {"Content-Length alone in HTTP/1.0", {}, 1, 10, sound},
      {"repeated Content-Length is the parser's to judge", {}, 2, 11, sound},
      {"chunked", {"chunked"}, 0, 11, sound},
      {"letter case of chunked", {"ChUnKeD"}, 0, 11, sound},
      {"blanks and empty items", {" \t, chunked ,\t"}, 0, 11, sound},
      {"empty field before chunked", {"", "chunked"}, 0, 11, sound},
      {"chunked in HTTP/1.0", {"chunked"}, 0, 10, bad},
      {"chunked with Content-Length", {"chunked"}, 1, 11, bad},
      {"gzip alone", {"gzip"}, 0, 11, bad},
      {"identity", {"identity"}, 0, 11, bad},
      {"a word holding chunked", {"xchunked"}, 0, 11, bad},
      {"chunked with a parameter", {"chunked;q=1"}, 0, 11, bad},
      {"chunked then gzip", {"chunked, gzip"}, 0, 11, bad},
      {"chunked then gzip in two fields", {"chunked", "gzip"}, 0, 11, bad},
      {"chunked twice", {"chunked, chunked"}, 0, 11, bad},
      {"chunked twice in two fields", {"chunked", "chunked"}, 0, 11, bad},
      {"nothing named", {" , "}, 0, 11, bad},
      {"empty field", {""}, 0, 11, bad},
      {"gzip below the chunks", {"gzip, chunked"}, 0, 11, not_implemented},
      {"gzip below the chunks in two fields",
       {"gzip", "chunked"},
       0,
       11,
       not_implemented},
      // A fault of framing outranks the missing coding.
      {"gzip below the chunks with Content-Length",
       {"gzip, chunked"},
       1,
       11,
       bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        FramingFault(c.transfer_encodings, c.content_length_fields, c.version),
        c.want);
  }
}

TEST(ChunkExtensionsSoundTest, Table) {
  struct Case {
    std::string name;
    std::string extensions;
    bool want;
  };
  // The NUL row gives its length, 6, because a string built from the bare literal would end at the
  // NUL. What remained, the four characters ;a=" with no control byte, would be judged sound and
  // the row would fail.
  const Case cases[] = {
      {"none", "", true},
      {"name and token value", ";a=b;c", true},
      {"blanks and tabs around", " ;\ta = b ", true},
      {"quoted value with tab, quote and high bytes", ";a=\"x\ty\\\"\xff\"",
       true},
      {"LF in a quoted value", ";a=\"x\ny\"", false},
      {"CR in a quoted value", ";a=\"x\ry\"", false},
      {"NUL in a quoted value", std::string(";a=\"\0\"", 6), false},
      {"escaped LF", ";a=\"\\\n\"", false},
      {"DEL", ";a=\x7f", false},
      {"other control byte", ";a\x01", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChunkExtensionsSound(c.extensions), c.want);
  }
}

}  // namespace
}  // namespace tf::http
