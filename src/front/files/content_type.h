// Content-Type by file name: a built-in extension table, extended from the
// machine's MIME databases (shared-mime-info globs2, else mime.types files;
// on Windows the registry's per-extension "Content Type").
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pb::files {

// The text from the last dot of the base name ("a/b.tar.gz" -> ".gz"), or empty.
std::string_view extensionOf(std::string_view name);

// Where the MIME databases are looked for.
struct MimeDatabasePaths {
  std::vector<std::string> globs;      // the first that exists is read; adds new extensions only
  std::vector<std::string> mimeTypes;  // read in order only when no globs file exists; later entries win
};

MimeDatabasePaths systemMimeDatabasePaths();

// Extensions read from MIME databases. A text type without a charset gains
// "; charset=utf-8".
class MimeDatabase {
 public:
  MimeDatabase() = default;
  explicit MimeDatabase(const MimeDatabasePaths& paths);

  // The type for `ext` (with its dot): exact case first, then lower case; empty when unknown.
  std::string_view lookup(std::string_view ext) const;

 private:
  void addGlobs(std::string_view text);
  void addMimeTypes(std::string_view text);
  void add(std::string_view ext, std::string_view type, bool override);

  std::unordered_map<std::string, std::string> exact_;
  std::unordered_map<std::string, std::string> lower_;
};

// The machine's databases, read once on first use (safe from any thread).
const MimeDatabase& systemMimeDatabase();

// The built-in table, exact case then lower case; empty when unknown.
std::string_view builtinTypeByExtension(std::string_view ext);

// Built-in table first, then `db`; empty when neither knows the extension.
std::string_view typeByExtension(std::string_view ext, const MimeDatabase& db);
// Same, with the machine's databases, loaded only when the built-in table
// misses; on Windows the registry's per-extension types (registryTypeByExtension).
std::string_view typeByExtension(std::string_view ext);

// The registry's type for `ext` as typeByExtension answers it (a text type
// gains "; charset=utf-8"); empty where the system keeps no registry of types.
std::string_view registryTypeByExtension(std::string_view ext);

}  // namespace pb::files
