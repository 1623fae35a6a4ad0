/*
 * Writes a dump directory from a live server by listing the databases, then each database's
 * collections, then streaming each collection through paged scans into files. RunDump checks the
 * options, narrows the listings and calls DumpOne for each collection. DumpOne fetches the
 * collection's index definitions, writes every page of documents into a data file, then writes the
 * index file. OutputFile is the only writer: created exclusively, filled with lines, then flushed
 * and synced by Close. AfterText chains the pages by turning the last document of a page into the
 * point the next scan starts after.
 */
#include "corvane/tools/dumper.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "corvane/json/json_reader.h"
#include "corvane/json/json_writer.h"
#include "corvane/tools/dump_files.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Each OutputFile gets a 1 MiB stdio buffer, so the many short Line calls reach the kernel as
// large writes.
constexpr size_t kFileBuffer = 1 << 20;

Status SystemError(std::string_view what, const std::string& path) {
  // Reads errno as it is now, so it must be called right after the failing call, before anything
  // else can change errno.
  return Status::IOError(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

// A file written front to back and synced before it counts as written.
class OutputFile {
 public:
  // The only way to get an OutputFile, since the constructor is private; a failed open returns an
  // error naming the path.
  static Result<std::unique_ptr<OutputFile>> Create(std::string path) {
    // With "x", fopen fails when the file already exists, so a file already on disk stops the dump
    // with an error instead of being overwritten.
    FILE* f = std::fopen(path.c_str(), "wbx");  // never over an existing file
    if (f == nullptr) return SystemError("create", path);
    return std::unique_ptr<OutputFile>(new OutputFile(std::move(path), f));
  }
  ~OutputFile() {
    if (f_ != nullptr) std::fclose(f_);
  }
  // Appends the text and a newline to the buffer; the text must hold no newline of its own, or one
  // document would split across two lines of the .jsonl file.
  void Line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), f_);
    std::fputc('\n', f_);
  }
  Status Close() {
    // fflush moves stdio's buffer to the kernel and fsync moves the kernel's copy to the disk; the
    // && skips fsync when fflush failed.
    const bool flushed = std::fflush(f_) == 0 && ::fsync(fileno(f_)) == 0;
    // Saved here because fclose below can change errno; when the flush or the sync failed, this
    // saved value is the one reported.
    const int error = errno;
    const bool closed = std::fclose(f_) == 0;
    // The handle is released whether fclose succeeded or not, so the destructor must not close it
    // again.
    f_ = nullptr;
    if (!flushed || !closed) {
      // When the flush succeeded, the failure came from fclose, and errno already holds its error.
      errno = flushed ? errno : error;
      return SystemError("write", path_);
    }
    return Status::OK();
  }

 private:
  OutputFile(std::string path, FILE* f) : path_(std::move(path)), f_(f) {
    // setvbuf has to come before any output on the stream, which is why it runs here, right after
    // fopen.
    std::setvbuf(f_, nullptr, _IOFBF, kFileBuffer);
  }
  const std::string path_;
  FILE* f_;
};

// The names a listing command's reply document holds under `key`.
Result<std::vector<std::string>> ListNames(Client& client, const std::string& db,
                                           const std::string& command, std::string_view key) {
  Result<CommandResult> reply = client.SendCommand(db, command, nullptr);
  if (!reply.Ok()) return reply.GetStatus();
  Result<DocumentPtr> doc = ParseJSONDocument(reply->data.value_or(""));
  // A reply that does not parse, lacks `key`, or holds something other than an array under it,
  // gets the same Corruption error.
  const Value* list = doc.Ok() ? (*doc)->Find(key) : nullptr;
  if (list == nullptr || !list->IsArray()) {
    return Status::Corruption(fmt::format("{}: unreadable reply", command));
  }
  std::vector<std::string> names;
  for (const Value& v : list->AsArray()->Elements()) {
    // Entries that are not strings are skipped without an error.
    if (v.IsString()) names.push_back(v.AsString());
  }
  // Sorted, so databases and collections are visited in byte order, whatever order the server
  // answers in.
  std::sort(names.begin(), names.end());
  return names;
}

// {"_id": …} of a document text, to start the next page after it.
Result<std::string> AfterText(const std::string& text) {
  // Only the _id matters: the document is parsed to find it, and that value alone goes back out as
  // {"_id": …}, the text handed to Scan as the point to continue after.
  Result<DocumentPtr> doc = ParseJSONDocument(text);
  if (!doc.Ok()) return doc.GetStatus();
  const Value* id = (*doc)->Find("_id");
  if (id == nullptr) return Status::Corruption("a document without _id");
  auto after = DocumentValue::Make();
  after->Put("_id", *id);
  return ToJSON(*after, JSONDateForm::kLog);
}

Result<int64_t> DumpOne(Client& client, const std::string& db, const std::string& coll,
                        const DumpOptions& options, const fs::path& dir, Progress& progress) {
  auto args = DocumentValue::Make();
  args->Put("name", Value::String(coll));
  // Index definitions are fetched before any data is read, so a collection whose definitions
  // cannot be read gets no files at all.
  Result<CommandResult> definitions = client.SendCommand(db, "indexDefinitions", args);
  if (!definitions.Ok()) return definitions.GetStatus();
  Result<std::vector<DumpIndex>> indexes = DecodeIndexDefinitions(definitions->data.value_or(""));
  if (!indexes.Ok()) return indexes.GetStatus().Wrap("indexDefinitions");

  const std::string stem = DumpFileName(coll);
  Result<std::unique_ptr<OutputFile>> data =
      OutputFile::Create((dir / (stem + std::string(kDumpDataSuffix))).string());
  if (!data.Ok()) return data.GetStatus();
  int64_t written = 0;
  std::optional<std::string> after;
  // `first` only decides when to start the bar: the first page's n becomes the bar's total.
  for (bool first = true;; first = false) {
    Result<ScanPage> page = client.Scan(db, coll, options.filter, after, kDumpPageDocuments);
    if (!page.Ok()) return page.GetStatus();
    if (first) progress.Begin(fmt::format("{}.{}", db, coll), page->n);
    for (const std::string& text : page->documents) {
      // An empty text marks a document JSON cannot express; the dump stops here, and because no
      // index file is written for this collection, a restore skips it.
      if (text.empty()) {
        return Status::InvalidArgument("a document JSON cannot express (a non-finite number)");
      }
      (*data)->Line(text);
    }
    written += static_cast<int64_t>(page->documents.size());
    progress.Advance(static_cast<int64_t>(page->documents.size()));
    // A page holding at least n documents ends the loop; otherwise the next scan starts after the
    // _id of this page's last document.
    if (page->documents.size() >= static_cast<size_t>(page->n)) break;
    Result<std::string> next = AfterText(page->documents.back());
    if (!next.Ok()) return next.GetStatus();
    after = std::move(*next);
  }
  // The data file is synced and closed before the index file is created, so an error here returns
  // before any index file exists.
  CORVANE_RETURN_IF_ERROR((*data)->Close());
  progress.End();

  // The index file carries the exact names, because the file names are encoded.
  Result<std::string> meta = EncodeDumpCollection({db, coll, std::move(*indexes)});
  if (!meta.Ok()) return meta.GetStatus();
  Result<std::unique_ptr<OutputFile>> meta_file =
      OutputFile::Create((dir / (stem + std::string(kDumpIndexesSuffix))).string());
  if (!meta_file.Ok()) return meta_file.GetStatus();
  (*meta_file)->Line(*meta);
  CORVANE_RETURN_IF_ERROR((*meta_file)->Close());
  return written;
}

}  // namespace

Result<DumpSummary> RunDump(Client& client, const DumpOptions& options, Progress& progress) {
  std::error_code ec;
  // A directory that exists and holds any entry is refused, while a missing one is made by
  // create_directories below; the error code only keeps these checks from throwing.
  if (fs::exists(options.out_dir, ec) && !fs::is_empty(options.out_dir, ec)) {
    return Status::InvalidArgument(
        fmt::format("output directory {} is not empty", options.out_dir));
  }
  if (options.filter) {
    // The filter is parsed only to reject bad JSON before any file is written; Scan still gets the
    // original text.
    Result<DocumentPtr> filter = ParseJSONDocument(*options.filter);
    if (!filter.Ok()) return filter.GetStatus().Wrap("-filter");
  }

  Result<std::vector<std::string>> databases =
      ListNames(client, "admin", "listDatabases", "databases");
  if (!databases.Ok()) return databases.GetStatus();
  // The named database must appear in the listing, which is then cut down to that one name.
  if (options.database) {
    if (std::find(databases->begin(), databases->end(), *options.database) == databases->end()) {
      return Status::NotFound(fmt::format("database {} not found", *options.database));
    }
    *databases = {*options.database};
  }

  DumpSummary summary;
  for (const std::string& db : *databases) {
    Result<std::vector<std::string>> collections =
        ListNames(client, db, "listCollections", "collections");
    if (!collections.Ok()) return collections.GetStatus().Wrap(db);
    // With a collection named and no database, every database is searched, and the first one
    // lacking that collection ends the dump with NotFound.
    if (options.collection) {
      if (std::find(collections->begin(), collections->end(), *options.collection) ==
          collections->end()) {
        return Status::NotFound(fmt::format("collection {}.{} not found", db, *options.collection));
      }
      *collections = {*options.collection};
    }
    // Database directory names are encoded like file names; create_directories also succeeds when
    // the directory is already there.
    const fs::path dir = fs::path(options.out_dir) / DumpFileName(db);
    fs::create_directories(dir, ec);
    if (ec) return Status::IOError(fmt::format("create {}: {}", dir.string(), ec.message()));
    for (const std::string& coll : *collections) {
      Result<int64_t> written = DumpOne(client, db, coll, options, dir, progress);
      if (!written.Ok()) return written.GetStatus().Wrap(fmt::format("{}.{}", db, coll));
      summary.documents += *written;
      ++summary.collections;
    }
    // A database is counted even when it holds no collection.
    ++summary.databases;
  }
  return summary;
}

}  // namespace corvane
