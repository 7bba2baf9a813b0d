// Content types on Windows: the built-in table first, then the registry's
// per-extension "Content Type" (HKEY_CLASSES_ROOT\.ext), never overriding the table.
#include "front/files/content_type.h"

#include <gtest/gtest.h>
#include <pagebridge/base/registry_content_type.h>

#include <string>
#include <vector>

#include "front/files/static_files.h"
#include "support/recorder.h"
#include "windows/windows_support.h"

namespace pb {
namespace {

using testing::wideOf;

// Content types declared for the test under HKEY_CLASSES_ROOT (under Wine the
// prefix's own registry), put back as they were at its end.
class RegistryTypes : public ::testing::Test {
 protected:
  // Declare an extension only once in a test: entries are put back in the order they were
  // recorded, so a second entry for the same one would bring back the test's own type.
  void TearDown() override {
    for (const Earlier& e : earlier_) {
      const std::wstring key = wideOf(e.ext);
      if (!e.keyExisted) {
        RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
      } else if (e.value.empty()) {
        // The key was there without a type, so only the value goes and the rest of the key stays.
        RegDeleteKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), L"Content Type");
      } else {
        set(e.ext, e.value);
      }
    }
  }
  void declare(const std::string& ext, const std::string& type) {
    HKEY key = nullptr;
    const bool existed =
        RegOpenKeyExW(HKEY_CLASSES_ROOT, wideOf(ext).c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (existed) RegCloseKey(key);
    // The earlier type is read before set() overwrites it, and recorded first so that TearDown
    // knows of the key even when set() fails.
    earlier_.push_back({ext, existed, existed ? registryContentType(ext) : std::string()});
    set(ext, type);
  }

 private:
  struct Earlier {
    std::string ext;
    bool keyExisted;
    std::string value;
  };
  static void set(const std::string& ext, const std::string& type) {
    // The size passed below is in bytes and counts the terminating null: "text/x-pb" has 9
    // characters, so (9 + 1) * 2 = 20. A failed assertion leaves only this function, and the test
    // goes on.
    const std::wstring value = wideOf(type);
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, wideOf(ext).c_str(), L"Content Type", REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  std::vector<Earlier> earlier_;
};

TEST_F(RegistryTypes, AfterTheBuiltInTable) {
  declare(".pbtest", "application/x-pb-test");
  declare(".pbtext", "text/x-pb");
  declare(".pbbad", "not a type");
  declare(".html", "application/x-not-html");
  declare(".json", "text/plain");
  ASSERT_TRUE(contentTypesInRegistry());
  EXPECT_EQ(registryContentType(".pbtest"), "application/x-pb-test");
  struct Case {
    const char* ext;
    const char* want;
  };
  // .html and .json were declared with types that disagree with the table, and the table's answers
  // are expected. A text type from the registry gains the charset, while "not a type" counts as
  // none. The last extension holds backslashes, which separate keys in a registry path, and must
  // find nothing.
  const Case cases[] = {
      {".pbtest", "application/x-pb-test"},
      {".PBTest", "application/x-pb-test"},
      {".pbtext", "text/x-pb; charset=utf-8"},
      {".pbbad", ""},
      {".pbnone", ""},
      {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".pbtest\\..\\.html", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(files::typeByExtension(c.ext), c.want);
  }
}

TEST_F(RegistryTypes, ServedFileCarriesTheRegistrysType) {
  declare(".pbserved", "application/x-pb-served");
  testing::TempDir dir;
  testing::writeFile(dir / "a.pbserved", "bytes");
  http::Request r = testing::makeRequest("GET", "/");
  // The path ends in an extension only the registry knows, so the header shows that the handler
  // asks there too.
  r.path = "/a.pbserved";
  testing::Recorder w;
  staticFiles(dir.path())(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sent.get("Content-Type").value_or(""), "application/x-pb-served");
}

}  // namespace
}  // namespace pb
