#pragma once
// The file operations behind "/api/sftp/": each one a few SFTP requests with
// the program's rules on top (listing order, mkdir -p, a delete that never
// follows links, multipart uploads into one folder).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/error.h"
#include "store/records.h"

class SftpClient;
class MultipartReader;

// One entry of a folder listing.
struct FileRow {
  std::string Name, Path;
  bool Dir = false;
  int64_t Size = 0, Mtime = 0;
  std::string Mode;

  static constexpr auto fields() {
    return std::tuple{field("name", &FileRow::Name),   field("path", &FileRow::Path),
                      field("dir", &FileRow::Dir),     field("size", &FileRow::Size),
                      field("mtime", &FileRow::Mtime), field("mode", &FileRow::Mode)};
  }
};

struct Listing {
  std::string Path;
  std::vector<FileRow> Files;

  static constexpr auto fields() {
    return std::tuple{field("path", &Listing::Path), field("files", &Listing::Files)};
  }
};

// Bytes from a request body: up to n into buf, 0 at its end.
using ByteSource = std::function<Result<size_t>(char* buf, size_t n)>;

constexpr size_t kReadLimit = 2 * 1024 * 1024;

// Lists a folder ("" lists the starting folder, named in the answer); folders
// (and links to folders) first, then by lower-cased name.
Result<Listing> listFolder(SftpClient& c, const std::string& path);
// Folders first, then by Unicode lower-cased name.
void sortRows(std::vector<FileRow>& rows);
// At most `limit` bytes from the start of the file; a read error ends the
// reading early without an error.
Result<std::string> readHead(const std::shared_ptr<SftpClient>& c, const std::string& path,
                             size_t limit = kReadLimit);
// Creates or empties the file and copies every byte of the source into it; a
// failed copy or close is an error.
Status writeFile(const std::shared_ptr<SftpClient>& c, const std::string& path,
                 const ByteSource& source, uint32_t openFlags);
// The folder and every missing parent; an existing folder is no error.
Status makeDirs(SftpClient& c, const std::string& path);
// Removes the path, a folder with everything in it; links are removed, never followed.
Status removeTree(SftpClient& c, const std::string& path);
// Writes every file part of the body into the folder, named by the last element
// of its file name; the count of files written.
Result<int> uploadParts(const std::shared_ptr<SftpClient>& c, const std::string& folder,
                        MultipartReader& body);
