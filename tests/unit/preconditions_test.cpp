/*
 * Checks that writing a 304 takes Content-Type, Content-Length and Content-Encoding out of the
 * fields already set and keeps the others in their order. Each case fills a recorder's header,
 * writes the answer and compares the fields recorded as sent.
 */
#include "front/files/preconditions.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/recorder.h"

namespace pb {
namespace {

using testing::Recorder;

TEST(NotModified, DropsTheContentFieldsOnly) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Fields set;
    Fields want;
  } cases[] = {
      {"none of them",
       {{"Cache-Control", "no-cache"}, {"Last-Modified", "x"}},
       {{"Cache-Control", "no-cache"}, {"Last-Modified", "x"}}},
      {"all three among others",
       {{"Content-Type", "image/png"},
        {"Vary", "a"},
        {"Content-Length", "10"},
        {"Content-Encoding", "gzip"},
        {"Vary", "b"}},
       {{"Vary", "a"}, {"Vary", "b"}}},
      {"only the encoding",
       {{"Content-Encoding", "gzip"}, {"Content-Language", "en"}},
       {{"Content-Language", "en"}}},
      {"repeated", {{"Content-Length", "1"}, {"Content-Length", "2"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w;
    // Added rather than set, so that repeated names such as the two Vary fields stay separate.
    for (const auto& [name, value] : c.set) w.header().add(name, value);
    files::writeNotModified(w);
    EXPECT_EQ(w.status, 304);
    Fields sent;
    for (const http::HeaderField& f : w.sent.fields()) sent.emplace_back(f.name, f.value);
    // Compared as a list, so order and repeats count too.
    EXPECT_EQ(sent, c.want);
  }
}

}  // namespace
}  // namespace pb
