#pragma once

#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/common/mutex.hpp"
#include "internal/common/result.hpp"
#include "internal/file/allocator.hpp"
#include "internal/file/file_ops.hpp"
#include "internal/file/mapper.hpp"
#include "internal/file/progress.hpp"

namespace file {

// Joins a file's relative path to the output directory and cleans the result
// lexically. Fails, naming the relative path, unless the result lies strictly
// inside the output directory (absolute relative paths are refused).
common::Result<std::string> JoinInsideDir(const std::string& outputDir, const std::string& relPath);

// What Initialize does with files already in the output directory.
enum class InitMode {
  Create,  // every file is created anew at its length, earlier content discarded
  Keep,    // an existing file keeps its bytes and only has its length set
};

// Owns the output tree of one torrent: creates (or keeps) every file at
// start, writes verified pieces through a bounded cache of open files and
// flushes them, and reads pieces back to check what an earlier run left.
// Below the output directory no symbolic link is ever followed. Several
// pieces may be written at once: the lock covers only the cache, never a
// write or a flush.
class Writer {
 public:
  // The most files kept open; fewer where the process may open few
  // descriptors (each file takes two, and the sockets need the rest).
  static constexpr size_t kMaxOpenFiles = 100;
  // A range whose memory address, file offset and length are all multiples
  // of this is written with direct I/O: straight from the piece's buffer to
  // the disk, without a copy into the page cache that the flush right after
  // would write out anyway. Anything else goes through the page cache.
  static constexpr size_t kDirectAlignment = 4096;

  // ops are the file operations of WritePiece, ReadPiece, FlushAll and Close.
  Writer(std::shared_ptr<const Mapper> mapper, std::string outputDir, FileOps ops = SystemFileOps());
  ~Writer();  // closes whatever is still open
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Creates the output directory and locks the torrent's own entry in it
  // (its file, or the folder of a multi-file torrent; made empty if
  // missing) for this writer's life. Fails with "another run is writing
  // into DIR/NAME" while another writer holds it, before any file is cut or
  // read. Other torrents may share the directory. A second call keeps the
  // lock it has.
  common::Status Claim();
  // The first of the torrent's files that holds bytes already (a regular
  // file with a byte other than zero, or too long to read through), by its
  // full path; after Claim.
  std::optional<std::string> FindFileWithData() const;
  // The torrent's entry in the output directory, as "DIR/NAME" (escaped).
  std::string EntryPath() const;
  // Removes the entry if Claim made it and it is still empty (an empty file,
  // or a folder with nothing in it): a run that ends before it creates the
  // files leaves nothing behind.
  void RemoveEntryIfUnused();
  // Only the files flagged in `wanted` (one flag per file) are fetched.
  // Initialize then creates a wanted file as ever and a file that shares a
  // piece with one as a hole of its length (holding only those pieces'
  // bytes once written); it leaves every other file alone: neither created
  // nor checked for data. Ranges of such files are skipped by WritePiece and
  // read as missing by ReadPiece. Before Claim; without a call every file
  // is wanted.
  common::Status SelectFiles(const std::vector<bool>& wanted);
  // Claims (as above) and creates every file at its full length; in Keep
  // mode an existing file keeps its content (see Allocator::KeepFileAt).
  // Padding files are never created: WritePiece counts their bytes without
  // writing them, and ReadPiece reads them as the zeros they are.
  common::Status Initialize(InitMode mode = InitMode::Create);
  // Writes a whole verified piece into its file ranges and flushes each file
  // it wrote to. A failed write or flush is an error. Safe to call from
  // several tasks at once.
  common::Status WritePiece(int64_t pieceIndex, std::span<const uint8_t> data);
  // Reads out.size() bytes of a piece, from `begin` within it, through its
  // file ranges (pread: safe from several threads at once). An error names
  // a file that cannot be opened; false means a read failed or a file ended
  // early, so the bytes on disk are not the piece's.
  common::Result<bool> ReadPiece(int64_t pieceIndex, int64_t begin, std::span<uint8_t> out);
  // Counts a piece found whole on disk in the progress tracker, as present
  // bytes (not in the speed) and without a line in the log.
  void CountPresentPiece(int64_t pieceIndex);
  // Closes every cached file; the last close failure is returned.
  common::Status Close();
  // Flushes every cached file to stable storage; the last failure is returned.
  common::Status FlushAll();

  Progress* GetProgress() const { return progress_.get(); }
  const std::string& GetOutputDirectory() const { return outputDir_; }
  // True when the tracker has seen every byte of every file.
  bool IsComplete() const { return progress_->IsComplete(); }
  size_t OpenFileCount() const;

 private:
  // A file's place: its full path (the cache key and the name in messages)
  // and its path below the output directory (what is opened), or why the
  // torrent's path was refused.
  struct Target {
    std::string full;
    std::string below;
  };

  // An open output file, shared by the cache and the pieces writing through
  // it; the last holder closes it. So an eviction never closes a file in
  // use, and needs no flush: every piece flushes what it wrote before it
  // lets go.
  struct OpenFile {
    const FileOps* ops;
    int fd;
    // The same file opened for direct I/O (-1 where the file system has
    // none); turned off for good by its first refused write.
    int directFd;
    std::atomic<bool> directUsable;
    // One flush at a time, covering every range written before it began:
    // pieces written while one runs share the next one instead of each
    // waiting for its own. Guarded by syncMu.
    common::Mutex syncMu;
    std::condition_variable_any synced;
    uint64_t written GUARDED_BY(syncMu) = 0;  // ranges written, counted as each finishes
    uint64_t flushed GUARDED_BY(syncMu) = 0;  // of them, covered by a flush that succeeded
    bool flushing GUARDED_BY(syncMu) = false;
    int flushErr GUARDED_BY(syncMu) = 0;  // a flush failed: every range not yet covered fails with it
    OpenFile(const FileOps* o, int f, int d) : ops(o), fd(f), directFd(d), directUsable(d >= 0) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
      if (fd >= 0) ops->Close(fd);
      if (directFd >= 0) ops->Close(directFd);
    }
  };

  // Writes [offset, offset + length) of a file from `data`; -errno on failure.
  int64_t writeRange(OpenFile& file, const uint8_t* data, int64_t length, int64_t offset);
  // Returns once a flush of the file that began after this range was
  // written has ended: 0, or -errno if that flush (or an earlier one) failed.
  int flushWritten(OpenFile& file);

  // All run under mu_.
  // Opens the output directory into outDirFd_, once.
  common::Status openOutputDir() REQUIRES(mu_);
  common::Status claim() REQUIRES(mu_);
  common::Result<std::shared_ptr<OpenFile>> getFileHandle(const Target& target) REQUIRES(mu_);
  void closeOldestFile() REQUIRES(mu_);
  // Lets go of every cached file that no piece is using; whether any went.
  bool closeIdleFiles() REQUIRES(mu_);
  common::Error flushError(const std::string& fullPath, int err) const;

  // Lock order: mu_ and printMu_ are never held together; the progress
  // tracker's lock is taken under printMu_ and, in Initialize, under mu_.
  mutable common::Mutex mu_;  // guards fileHandles_, outDirFd_ and Initialize's file work
  // Held while a range's bytes are counted and its lines printed, so that
  // the totals in the log never go backwards.
  common::Mutex printMu_;
  std::shared_ptr<const Mapper> mapper_;
  std::string outputDir_;
  FileOps ops_;
  std::unordered_map<std::string, std::shared_ptr<OpenFile>> fileHandles_ GUARDED_BY(mu_);  // by full path
  size_t maxOpenFiles_ = kMaxOpenFiles;  // from the descriptor limit at construction
  // The output directory, opened once: every file is opened below it.
  int outDirFd_ GUARDED_BY(mu_) = -1;
  // The torrent's entry, held open for its lock (flock): other runs of the
  // same torrent stay out until the writer goes.
  int entryFd_ GUARDED_BY(mu_) = -1;
  bool claimed_ GUARDED_BY(mu_) = false;
  bool madeEntry_ GUARDED_BY(mu_) = false;  // Claim created it
  // The entry's name in the output directory (the first element of every
  // file's path) and whether it is the one file of a single-file torrent.
  std::string entry_;
  bool entryIsFile_ = false;
  Allocator allocator_;
  std::unique_ptr<Progress> progress_;
  // Per file of the mapper; constant after construction.
  std::vector<common::Result<Target>> targets_;
  // What Initialize makes of each file; empty: every file is wanted. Set
  // before any other thread uses the writer, constant afterwards.
  enum class Creation : uint8_t { Whole, Hole, Skipped };
  std::vector<Creation> creation_;
  Creation creationOf(size_t file) const { return creation_.empty() ? Creation::Whole : creation_[file]; }
  bool isPad(size_t file) const { return mapper_->GetAllFiles()[file].Pad; }
};

std::unique_ptr<Writer> NewWriter(std::shared_ptr<const Mapper> mapper, std::string outputDir,
                                  FileOps ops = SystemFileOps());

}  // namespace file
