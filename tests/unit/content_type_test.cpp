/*
 * Checks how a file name leads to a content type. extensionOf takes the extension from the name,
 * typeByExtension asks the built-in table, and a MimeDatabase read from system-style files answers
 * for what the table lacks. The database tests write their own files into a temporary folder, so
 * the machine's real ones play no part. An unknown extension gives an empty string at each stage.
 */
#include "front/files/content_type.h"

#include <gtest/gtest.h>

#include "support/helper_process.h"

namespace pb::files {
namespace {

using testing::TempDir;
using testing::writeFile;

// The folder part is dropped before the last dot is sought, so "dir.d/file" has no extension. The
// dot belongs to the result: "trail." gives "." and not an empty string.
TEST(ContentType, ExtensionOfTheBaseName) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"a.txt", ".txt"}, {"a.tar.gz", ".gz"}, {"dir.d/file", ""}, {"/x/.hidden", ".hidden"},
      {"noext", ""},     {"trail.", "."},     {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extensionOf(c.name), c.want);
  }
}

// Keys include the dot, so "png" finds nothing, while ".PNG" misses as written and is found as
// ".png".
TEST(ContentType, BuiltinTableExactThenLowerCase) {
  struct Case {
    const char* ext;
    const char* want;
  } cases[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".PNG", "image/png"},
      {".Html", "text/html; charset=utf-8"},
      {".txt", ""},
      {"png", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(builtinTypeByExtension(c.ext), c.want);
  }
}

// For .dup the first line stays, unlike in mime.types files, where a later line replaces an
// earlier one. An entry must also be reachable in lower case: .Txt is looked up as .txt, which
// must lead to the glob *.TXT.
TEST(MimeDatabase, GlobsAddOnlyUnknownExtensions) {
  TempDir dir;
  writeFile(dir / "globs2",
            "# comment line\n"
            "80:text/x-first:*.dup\n"
            "50:text/x-second:*.dup\n"
            "50:image/png:*.pic:cs\n"
            "50:text/plain:*.TXT\n"
            "50:application/x-star:*.a*b\n"
            "50:application/x-named:Makefile\n"
            "50:application/x-short:*.\n"
            "50:not a type:*.bad\n"
            "50:text/html:*.html\n"
            "50:text/x-charset; charset=latin1:*.lat\n"
            "50:application/x-last:*.last");
  // This file exists and is well formed, yet .ign must stay unknown because a globs file was
  // found.
  writeFile(dir / "mime.types", "application/x-ignored ign\n");
  // The first list holds globs files and the second mime.types files; a path that does not exist
  // is passed over.
  MimeDatabase db({{dir / "missing-globs2", dir / "globs2"}, {dir / "mime.types"}});

  struct Case {
    const char* name;
    const char* ext;
    const char* want;
  } cases[] = {
      {"higher weight first", ".dup", "text/x-first; charset=utf-8"},
      {"flags field ignored", ".pic", "image/png"},
      {"exact case", ".TXT", "text/plain; charset=utf-8"},
      {"lower-case fallback", ".Txt", "text/plain; charset=utf-8"},
      {"glob with wildcards skipped", ".a*b", ""},
      {"whole-name glob skipped", "Makefile", ""},
      {"empty extension skipped", ".", ""},
      {"invalid type skipped", ".bad", ""},
      {"charset kept", ".lat", "text/x-charset; charset=latin1"},
      {"last line without newline", ".last", "application/x-last"},
      {"mime.types not read beside globs", ".ign", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db.lookup(c.ext), c.want);
  }
  // The built-in table is asked first.
  EXPECT_EQ(typeByExtension(".html", db), "text/html; charset=utf-8");
  // The built-in table has no .pic, so this answer comes from the database.
  EXPECT_EQ(typeByExtension(".pic", db), "image/png");
}

TEST(MimeDatabase, MimeTypesFilesOverrideInOrder) {
  TempDir dir;
  writeFile(dir / "first.types",
            "# type   extensions\n"
            "text/x-one    one shared\n"
            "application/x-two two # three\n"
            "\n"
            "application/x-lonely\n");
  // The line with "text/x-bad;" is refused and leaves .shared as the line before set it; "two"
  // replaces the type from the first file.
  writeFile(dir / "second.types",
            "text/x-shared;charset=iso-8859-1\tshared\ntext/x-bad; shared\napplication/x-late two\n");
  // No globs file exists here, which is what brings the mime.types list into use.
  MimeDatabase db({{dir / "no-globs-a", dir / "no-globs-b"},
                   {dir / "first.types", dir / "absent.types", dir / "second.types"}});

  struct Case {
    const char* name;
    const char* ext;
    const char* want;
  } cases[] = {
      {"text gains a charset", ".one", "text/x-one; charset=utf-8"},
      {"later file overrides", ".shared", "text/x-shared;charset=iso-8859-1"},
      {"later line overrides", ".two", "application/x-late"},
      {"comment ends the line", ".three", ""},
      {"lower-case fallback", ".ONE", "text/x-one; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db.lookup(c.ext), c.want);
  }
}

// Having no files is no failure: lookups answer with an empty string, and the built-in types still
// work.
TEST(MimeDatabase, NoDatabasesKnowsNothing) {
  TempDir dir;
  MimeDatabase db({{dir / "a"}, {dir / "b"}});
  EXPECT_EQ(db.lookup(".txt"), "");
  EXPECT_EQ(typeByExtension(".txt", db), "");
  EXPECT_EQ(typeByExtension(".css", db), "text/css; charset=utf-8");
}

}  // namespace
}  // namespace pb::files
