#include "front/files/held_files.h"

#include <algorithm>
#include <utility>

#include "front/files/file_content.h"
#include "front/http/read_moment.h"

namespace pb {

std::shared_ptr<HeldFiles> HeldFiles::create() {
  std::unique_ptr<ChangeWatch> watch = ChangeWatch::open();
  if (!watch) return nullptr;
  return std::make_shared<HeldFiles>(std::move(watch));
}

HeldFiles::HeldFiles(std::unique_ptr<ChangeWatch> watch) : watch_(std::move(watch)) {}

std::shared_ptr<const HeldFile> HeldFiles::find(const std::string& path) {
  std::lock_guard lock(mu_);
  // A file not held is read from the system, as fresh as it is: the changes can
  // wait for the next answer that a held copy may give.
  auto it = entries_.find(path);
  if (it == entries_.end() || !it->second.file) return nullptr;
  // A look begun after this thread read its requests has taken every change they must see.
  if (takenAt_ <= http::requestsReadAt()) takeChangesLocked();
  it = entries_.find(path);
  return it == entries_.end() ? nullptr : it->second.file;
}

void HeldFiles::hold(const std::string& path, size_t rootLength) {
  Entry entry;
  uint64_t changesBefore = 0;
  {
    std::lock_guard lock(mu_);
    if (!watch_) return;
    takeChangesLocked();
    if (auto it = entries_.find(path); it != entries_.end()) {
      // Held, or refused with nothing changed since that could make it holdable.
      const Entry& known = it->second;
      if (known.file || known.charge == 0 || charged_ + known.charge > kHeldFilesMaxBytes) return;
      dropLocked(path);
    }
    if (dependents_.size() >= kHeldFilesMaxWatches) {
      // Closing the old watch removes all its watches at once.
      dropAllLocked();
      dependents_.clear();
      ++changes_;
      watch_ = ChangeWatch::open();
      if (!watch_) return;
    }
    changesBefore = changes_;
    if (!addWatchesLocked(path, rootLength, entry)) {
      // What was watched before the refusal shows when the path changes.
      refuseLocked(path, std::move(entry));
      return;
    }
  }
  // Read after the watches stand: a change from here on is reported, and the
  // check below lets go of what it may have touched.
  std::optional<HoldableFile> read = readHoldableFile(path, kHeldFileMaxBytes);
  std::shared_ptr<HeldFile> file;
  if (read) {
    file = std::make_shared<HeldFile>();
    file->modified = files::modificationTime(read->modifiedSeconds, read->modifiedNanos);
    file->bytes = std::move(read->bytes);
    entry.charge = std::max(file->bytes.size(), kHeldFileLeastCharge) + path.size();
  }

  std::lock_guard lock(mu_);
  if (!watch_) return;
  takeChangesLocked();
  // A change meanwhile may have made the read wrong either way: neither held nor refused.
  if (changes_ != changesBefore || entries_.contains(path)) return;
  if (!file || charged_ + entry.charge > kHeldFilesMaxBytes) {
    refuseLocked(path, std::move(entry));
    return;
  }
  entry.file = std::move(file);
  charged_ += entry.charge;
  addLocked(path, std::move(entry));
}

size_t HeldFiles::heldBytes() {
  std::lock_guard lock(mu_);
  return charged_;
}

bool HeldFiles::addWatchesLocked(const std::string& path, size_t rootLength, Entry& entry) {
  size_t at = rootLength;
  if (at < path.size() && path[at] == '/') ++at;
  if (at >= path.size()) return false;
  int folder = watch_->watchFolder(rootLength == 0 ? std::string(".") : path.substr(0, rootLength));
  for (;;) {
    if (folder < 0) return false;
    dependents_.try_emplace(folder);
    const size_t slash = path.find('/', at);
    entry.folders.emplace_back(folder,
                               path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    folder = watch_->watchFolder(path.substr(0, slash));
    at = slash + 1;
  }
  entry.fileWatch = watch_->watchFile(path);
  if (entry.fileWatch < 0) return false;
  dependents_.try_emplace(entry.fileWatch);
  return true;
}

void HeldFiles::takeChangesLocked() {
  takenAt_ = http::nextMoment();
  scratch_.clear();
  if (!watch_->takeChanges(scratch_)) {
    ++changes_;
    dropAllLocked();
    return;
  }
  changes_ += scratch_.size();
  for (const WatchedChange& change : scratch_) {
    auto it = dependents_.find(change.watch);
    if (it == dependents_.end() || it->second.empty()) continue;
    const std::vector<std::string> paths = it->second;  // dropping edits the list
    for (const std::string& path : paths) {
      auto entry = entries_.find(path);
      if (entry == entries_.end()) continue;
      // The watched item itself, or the name on the path in a folder on the way.
      bool touched = change.name.empty() || entry->second.fileWatch == change.watch;
      for (const auto& [watch, name] : entry->second.folders) {
        touched = touched || (watch == change.watch && name == change.name);
      }
      if (touched) dropLocked(path);
    }
    if (change.ended) dependents_.erase(change.watch);
  }
}

void HeldFiles::addLocked(const std::string& path, Entry&& entry) {
  for (const auto& [watch, name] : entry.folders) dependents_[watch].push_back(path);
  if (entry.fileWatch >= 0) dependents_[entry.fileWatch].push_back(path);
  if (!entry.file) ++refusals_;
  entries_.emplace(path, std::move(entry));
}

void HeldFiles::refuseLocked(const std::string& path, Entry&& entry) {
  if (refusals_ >= kHeldFilesMaxRefusals) {
    std::vector<std::string> refused;
    for (const auto& [known, e] : entries_) {
      if (!e.file) refused.push_back(known);
    }
    for (const std::string& known : refused) dropLocked(known);
  }
  entry.file = nullptr;
  addLocked(path, std::move(entry));
}

void HeldFiles::dropLocked(const std::string& path) {
  auto it = entries_.find(path);
  if (it == entries_.end()) return;
  auto forget = [&](int watch) {
    auto d = dependents_.find(watch);
    if (d != dependents_.end()) std::erase(d->second, path);
  };
  for (const auto& folder : it->second.folders) forget(folder.first);
  forget(it->second.fileWatch);
  if (it->second.file) {
    charged_ -= it->second.charge;
  } else {
    --refusals_;
  }
  entries_.erase(it);
}

void HeldFiles::dropAllLocked() {
  entries_.clear();
  refusals_ = 0;
  for (auto& [watch, paths] : dependents_) paths.clear();
  charged_ = 0;
}

}  // namespace pb
