/*
 * Turns a file's extension into a Content-Type by asking sources in a fixed order: the built-in
 * table, then the MIME database read from the machine's files, then the registry. Types from the
 * last two pass through answeredType, which drops malformed ones and completes text types before
 * they are stored. Lookups answer with views, not copies: into string literals, into the
 * MimeDatabase that was asked, or into a table that lives as long as the process. A view from a
 * MimeDatabase must therefore not outlive that object. An empty view means unknown at each stage
 * and sends the search on to the next.
 */
#include "front/files/content_type.h"

#include <pagebridge/base/file_info.h>
#include <pagebridge/base/read_file.h>
#include <pagebridge/base/registry_content_type.h>

#include <array>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "front/http/token.h"

namespace pb::files {
namespace {

using namespace std::string_view_literals;

// Keys are lower case and carry their dot, because the second pass of builtinTypeByExtension
// compares them with a lowered extension. The array length has to grow with the rows.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kBuiltin = {{
    {".avif"sv, "image/avif"sv},
    {".css"sv, "text/css; charset=utf-8"sv},
    {".gif"sv, "image/gif"sv},
    {".htm"sv, "text/html; charset=utf-8"sv},
    {".html"sv, "text/html; charset=utf-8"sv},
    {".jpeg"sv, "image/jpeg"sv},
    {".jpg"sv, "image/jpeg"sv},
    {".js"sv, "text/javascript; charset=utf-8"sv},
    {".json"sv, "application/json"sv},
    {".mjs"sv, "text/javascript; charset=utf-8"sv},
    {".pdf"sv, "application/pdf"sv},
    {".png"sv, "image/png"sv},
    {".svg"sv, "image/svg+xml"sv},
    {".wasm"sv, "application/wasm"sv},
    {".webp"sv, "image/webp"sv},
    {".xml"sv, "text/xml; charset=utf-8"sv},
}};

// A database larger than this is not a MIME database; only its start is read.
constexpr size_t kMaxDatabaseBytes = 16 << 20;

// Folds ASCII letters only, whatever the locale, so the bytes of a UTF-8 extension pass unchanged.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only `s` is folded, so `prefix` must be given in lower case.
bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && toLower(s.substr(0, prefix.size())) == prefix;
}

// A database file's bytes, nothing when it cannot be read.
std::string databaseText(const std::string& path) {
  Result<std::string> bytes = readWholeFile(path, kMaxDatabaseBytes);
  return bytes ? std::move(bytes.value()) : std::string();
}

// Calls f(line) for each line of `text`.
template <class F>
void forEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // At the last line `nl` is npos and substr takes all that is left, so text without a final
    // newline loses nothing. "a\n\nb" gives "a", "" and "b"; a '\r' before the newline stays on
    // the line.
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// media-type = type "/" subtype *( OWS ";" OWS parameter ), parameter = token "=" value
bool validMediaType(std::string_view t) {
  // For "text/html; charset=utf-8" the semicolon is at 9, the essence is "text/html", and the loop
  // then checks "charset=utf-8". Without a semicolon, npos makes the essence the whole text and
  // the loop is skipped.
  size_t semi = t.find(';');
  std::string_view essence = trimSpace(t.substr(0, semi));
  size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  if (!http::isToken(essence.substr(0, slash)) || !http::isToken(essence.substr(slash + 1))) return false;
  while (semi != std::string_view::npos) {
    t.remove_prefix(semi + 1);
    semi = t.find(';');
    std::string_view param = trimSpace(t.substr(0, semi));
    size_t eq = param.find('=');
    // A trailing semicolon, as in "text/html;", leaves an empty parameter with no "=" and fails
    // here; so does a parameter whose value is empty.
    if (eq == std::string_view::npos || !http::isToken(param.substr(0, eq)) || eq + 1 == param.size())
      return false;
  }
  return true;
}

// '\n' is absent because forEachLine has already split on it; '\r' is here so that files with CRLF
// line ends parse alike.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string_view extensionOf(std::string_view name) {
  // `i` stays one past the character looked at, so the unsigned counter can stop at 0. Stopping at
  // '/' keeps a folder's dot out: "a.d/file" has no extension, while ".profile" is all extension.
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

MimeDatabasePaths systemMimeDatabasePaths() {
  // Where the registry is the machine's database, files at these paths are someone else's.
  if (contentTypesInRegistry()) return {};
  return {
      {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
      {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"}};
}

MimeDatabase::MimeDatabase(const MimeDatabasePaths& paths) {
  for (const auto& path : paths.globs) {
    // Existence alone decides: a globs file that is there but cannot be read still ends the
    // search, and the mime.types files are not consulted.
    if (pathExists(path)) {
      addGlobs(databaseText(path));
      return;
    }
  }
  for (const auto& path : paths.mimeTypes) addMimeTypes(databaseText(path));
}

// A database's type as it is answered: empty when it is no media type; a text
// type without a charset gains "; charset=utf-8".
std::string answeredType(std::string_view type) {
  if (!validMediaType(type)) return {};
  std::string value(type);
  // Both tests ignore case, so "Text/Plain; Charset=ascii" is left as it is, while "text/plain"
  // becomes "text/plain; charset=utf-8". The type's own spelling is kept in the answer.
  if (startsWithIgnoringCase(type, "text/") && toLower(type).find("charset=") == std::string::npos) {
    value += "; charset=utf-8";
  }
  return value;
}

// Each type is filed twice, under the extension as written and under its lower-case form, so that
// ".C" and ".c" can differ in exact_ while sharing one entry in lower_. Without `override` the
// first type added stays, which suits globs2 with its highest weight first; with it the last one
// wins.
void MimeDatabase::add(std::string_view ext, std::string_view type, bool override) {
  std::string value = answeredType(type);
  if (value.empty()) return;
  if (override) {
    exact_[std::string(ext)] = value;
    lower_[toLower(ext)] = std::move(value);
  } else {
    exact_.try_emplace(std::string(ext), value);
    lower_.try_emplace(toLower(ext), std::move(value));
  }
}

// globs2 lines: weight ":" type ":" glob [ ":" flags ], highest weight first.
// Only plain "*.ext" globs name an extension.
void MimeDatabase::addGlobs(std::string_view text) {
  forEachLine(text, [&](std::string_view line) {
    if (line.empty() || line[0] == '#') return;
    // In "50:text/x-python:*.py" the colons are at 2 and 16, giving the type "text/x-python" and
    // the glob "*.py", stored as ".py".
    size_t a = line.find(':');
    if (a == std::string_view::npos || a == 0) return;
    size_t b = line.find(':', a + 1);
    if (b == std::string_view::npos) return;
    std::string_view type = line.substr(a + 1, b - a - 1);
    std::string_view glob = line.substr(b + 1);
    glob = glob.substr(0, glob.find(':'));
    while (!glob.empty() && isSpace(glob.back())) glob.remove_suffix(1);
    if (glob.size() < 3 || glob[0] != '*' || glob[1] != '.') return;
    std::string_view ext = glob.substr(1);
    // Keys are compared literally, so a glob with a further wildcard could not match as one.
    if (ext.find_first_of("*?[ \t") != std::string_view::npos) return;
    add(ext, type, false);
  });
}

// mime.types lines: type followed by its extensions, "#" starting a comment.
void MimeDatabase::addMimeTypes(std::string_view text) {
  forEachLine(text, [&](std::string_view line) {
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isSpace(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !isSpace(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // Field 0 is the type: "text/html html htm" adds ".html" and ".htm", and a blank line or a
    // type with no extensions adds nothing.
    for (size_t k = 1; k < fields.size(); ++k) {
      std::string ext = ".";
      ext.append(fields[k]);
      add(ext, fields[0], true);
    }
  });
}

std::string_view MimeDatabase::lookup(std::string_view ext) const {
  if (ext.empty()) return {};
  if (auto it = exact_.find(std::string(ext)); it != exact_.end()) return it->second;
  if (auto it = lower_.find(toLower(ext)); it != lower_.end()) return it->second;
  return {};
}

const MimeDatabase& systemMimeDatabase() {
  // A local static is built by the first caller while others wait; later edits to the database
  // files are not seen by this process.
  static const MimeDatabase db(systemMimeDatabasePaths());
  return db;
}

std::string_view builtinTypeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  for (const auto& [e, type] : kBuiltin) {
    // The exact pass comes first so that the usual lower-case extension is answered without
    // building a string.
    if (e == ext) return type;
  }
  std::string lower = toLower(ext);
  for (const auto& [e, type] : kBuiltin) {
    if (e == lower) return type;
  }
  return {};
}

std::string_view typeByExtension(std::string_view ext, const MimeDatabase& db) {
  // The built-in answer wins even where `db` disagrees, so ".js" gets the same type on every
  // machine.
  std::string_view t = builtinTypeByExtension(ext);
  return t.empty() ? db.lookup(ext) : t;
}

std::string_view registryTypeByExtension(std::string_view ext) {
  if (!contentTypesInRegistry() || ext.empty()) return {};
  // Only the extensions the registry knows are kept, so requests cannot grow the table.
  static std::mutex mutex;
  static std::unordered_map<std::string, std::string> known;
  const std::string key = toLower(ext);
  {
    // The lock is let go before the registry is read, so a slow read does not hold up other
    // threads. Two threads may then read the same extension; try_emplace keeps the first result
    // and both return it.
    const std::lock_guard<std::mutex> lock(mutex);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  std::string type = answeredType(registryContentType(ext));
  if (type.empty()) return {};
  const std::lock_guard<std::mutex> lock(mutex);
  // Entries are never removed or changed, so the text stays where it is.
  return known.try_emplace(key, std::move(type)).first->second;
}

std::string_view typeByExtension(std::string_view ext) {
  std::string_view t = builtinTypeByExtension(ext);
  // A name without an extension returns here, before the system database would be loaded for
  // nothing.
  if (!t.empty() || ext.empty()) return t;
  t = systemMimeDatabase().lookup(ext);
  // Where types live in the registry, the database was built from no paths and is empty, so each
  // built-in miss reaches the registry.
  return t.empty() ? registryTypeByExtension(ext) : t;
}

}  // namespace pb::files
