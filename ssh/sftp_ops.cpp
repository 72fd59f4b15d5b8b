/*
 * Carries out folder listing, file reading and writing, recursive mkdir and delete, and multipart
 * uploads over an SftpClient, each as a short series of SFTP requests. listFolder builds FileRow
 * entries from one directory read and orders them with sortRows. uploadParts turns each file part
 * of a multipart body into a writeFile call whose byte source is the reader itself, so a part is
 * consumed while it is written. makeDirs and removeTree recurse over the path and stop at the
 * first failed request.
 */
#include "ssh/sftp_ops.h"

#include <algorithm>

#include "platform/text.h"
#include "ssh/file_mode.h"
#include "ssh/multipart.h"
#include "ssh/quoted_text.h"
#include "ssh/remote_path.h"
#include "ssh/sftp_client.h"

namespace {
// Same size as SftpClient::kChunk, so every buffer writeFile sends holds exactly that many bytes,
// except the last.
constexpr size_t kCopyBuffer = SftpClient::kChunk;

std::string childPath(const std::string& folder, const std::string& name) {
  // Avoids a doubled slash: "/" and "x" give "/x", while "/srv" and "x" give "/srv/x".
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// The text after the last slash or backslash; only names that stay inside the
// target folder are accepted.
Result<std::string> uploadName(const std::string& fileName) {
  // Both separators count, so "C:\dir\a.txt" becomes "a.txt" and "../x" becomes "x". A name ending
  // in a separator leaves an empty name, which is refused.
  size_t cut = fileName.find_last_of("/\\");
  std::string name = cut == std::string::npos ? fileName : fileName.substr(cut + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
    return failure("invalid file name " + quotedText(fileName));
  return name;
}
}  // namespace

void sortRows(std::vector<FileRow>& rows) {
  // Each name is lower-cased once here rather than in every comparison. The rows are moved into
  // the pairs and back, so rows briefly holds moved-from entries.
  std::vector<std::pair<std::string, FileRow>> keyed;
  keyed.reserve(rows.size());
  for (auto& r : rows) keyed.emplace_back(lowerUnicode(r.Name), std::move(r));
  // stable_sort keeps the server's order among equal keys. For example, file "b.txt", folder
  // "Docs" and folder "docs" sort as Docs, docs (both keyed "docs", in input order), then b.txt.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // When exactly one of the two is a folder, a comes first only if it is that folder.
    if (a.second.Dir != b.second.Dir) return a.second.Dir;
    return a.first < b.first;
  });
  rows.clear();
  for (auto& [key, r] : keyed) rows.push_back(std::move(r));
}

Result<Listing> listFolder(SftpClient& c, const std::string& path) {
  Listing out{path, {}};
  // An empty path is resolved to the server's "."; if that fails, the empty path is read as given.
  if (out.Path.empty())
    if (auto home = c.realPath(".")) out.Path = *home;
  auto entries = c.readDir(out.Path);
  if (!entries) return std::unexpected(entries.error());
  out.Files.reserve(entries->size());
  for (const SftpEntry& e : *entries) {
    FileRow row;
    row.Name = e.name;
    row.Path = joinPath(out.Path, e.name);
    row.Dir = e.attrs.isDir();
    // A link's own attributes say nothing about its target, so the target is stat'ed. If that
    // fails, the link keeps the Dir value from the listing.
    if (e.attrs.isLink())
      if (auto target = c.stat(row.Path)) row.Dir = target->isDir();
    row.Size = int64_t(e.attrs.size.value_or(0));
    // Seconds become milliseconds, so 90 becomes 90000. A missing size, time or permission set
    // counts as 0.
    row.Mtime = int64_t(e.attrs.mtime.value_or(0)) * 1000;
    row.Mode = modeText(e.attrs.permissions.value_or(0));
    out.Files.push_back(std::move(row));
  }
  sortRows(out.Files);
  return out;
}

Result<std::string> readHead(const std::shared_ptr<SftpClient>& c, const std::string& path,
                             size_t limit) {
  auto f = SftpFile::open(c, path, kSftpRead);
  if (!f) return std::unexpected(f.error());
  std::string out;
  while (out.size() < limit) {
    auto chunk = f->read();
    if (!chunk || chunk->empty()) break;
    // Only the part still under the limit is kept. With limit 10, 8 bytes held and a 4096-byte
    // chunk, 2 bytes are appended and the loop ends.
    out.append(*chunk, 0, limit - out.size());
  }
  (void)f->close();
  return out;
}

Status writeFile(const std::shared_ptr<SftpClient>& c, const std::string& path,
                 const ByteSource& source, uint32_t openFlags) {
  auto f = SftpFile::open(c, path, openFlags);
  if (!f) return std::unexpected(f.error());
  // Whole chunks: a request body arrives in whatever pieces the network gives,
  // and every piece sent alone would cost a request of its own.
  std::string buf(kCopyBuffer, '\0');
  // Each pass fills the buffer completely unless the source ends. A short final buffer is still
  // written, and an end that leaves the buffer empty writes nothing.
  for (bool ended = false; !ended;) {
    size_t filled = 0;
    while (filled < buf.size()) {
      auto got = source(buf.data() + filled, buf.size() - filled);
      if (!got) {
        (void)f->close();
        // The file is closed first, and the chunks already written stay in it.
        return std::unexpected(got.error().wrap("write " + path + ": "));
      }
      if (*got == 0) {
        ended = true;
        break;
      }
      filled += *got;
    }
    if (filled == 0) break;
    if (auto st = f->write(std::string_view(buf).substr(0, filled)); !st) {
      (void)f->close();
      return st;
    }
  }
  // The close result is the function's result, so an error the server reports only on close still
  // fails the write.
  return f->close();
}

Status makeDirs(SftpClient& c, const std::string& path) {
  if (auto a = c.stat(path)) {
    // An existing folder succeeds at once; an existing non-folder at that path fails.
    if (a->isDir()) return {};
    return failure("mkdir " + path + ": not a directory");
  }
  std::string parent = parentPath(path);
  // Parents are made first, top down. Recursion stops at a parent equal to the cleaned path
  // itself, ".", or "/", none of which is created.
  if (parent != cleanPath(path) && parent != "." && parent != "/")
    if (auto st = makeDirs(c, parent); !st) return st;
  auto made = c.mkdir(path);
  if (!made) {
    // Someone else may have made it meanwhile.
    if (auto a = c.stat(path); a && a->isDir()) return {};
  }
  // If mkdir failed and the path is still not a folder, the original mkdir error is returned.
  return made;
}

Status removeTree(SftpClient& c, const std::string& path) {
  // lstat, not stat, so a link to a folder is removed as a link and its target is left alone.
  auto a = c.lstat(path);
  if (!a) return std::unexpected(a.error());
  if (!a->isDir()) return c.remove(path);
  auto entries = c.readDir(path);
  if (!entries) return std::unexpected(entries.error());
  for (const SftpEntry& e : *entries) {
    std::string child = childPath(path, e.name);
    // The first failure stops the walk. Entries removed before it stay removed, and the folder
    // itself is kept.
    auto st = e.attrs.isDir() ? removeTree(c, child) : c.remove(child);
    if (!st) return st;
  }
  return c.rmdir(path);
}

Result<int> uploadParts(const std::shared_ptr<SftpClient>& c, const std::string& folder,
                        MultipartReader& body) {
  int written = 0;
  for (;;) {
    auto part = body.next();
    // A missing part and a failed next() both end the loop, returning the count so far.
    if (!part || !*part) break;
    // A file input left empty sends an empty name: no file.
    if (!(*part)->fileName || (*part)->fileName->empty()) continue;
    auto name = uploadName(*(*part)->fileName);
    if (!name) return std::unexpected(name.error());
    // The part's bytes are read straight from the body while writing. Create and truncate replace
    // any existing file of that name.
    auto st = writeFile(
        c, joinPath(folder, *name), [&](char* buf, size_t n) { return body.read(buf, n); },
        kSftpRead | kSftpWrite | kSftpCreate | kSftpTruncate);
    // A failed file ends the upload; files written before it remain.
    if (!st) return std::unexpected(st.error());
    ++written;
  }
  return written;
}
