/*
 * Provides a storage object backed by a real folder, where each substorage is a subfolder.
 * CreateTemporary makes the root, CreateStorage adds folders below it, and releasing the root
 * deletes the whole tree. Substorages receive just a path and do not keep the root alive, so it
 * must outlive their use.
 */
#include "folder_storage.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "utf.h"

namespace SOUI {
namespace {

// A nonzero result from remove stops the walk, leaving the remaining entries in place.
int RemoveEntry(const char* path, const struct stat*, int, FTW*) { return remove(path); }

// Removes a folder this object made, without following links out of it.
void RemoveTree(const std::string& path) {
  // FTW_DEPTH visits contents before their folder, since remove fails on a folder that is not
  // empty.
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool IsSingleComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

FolderStorage* FolderStorage::CreateTemporary() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lm-richedit-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable, terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return nullptr;
  return new FolderStorage(buf.data(), true);
}

FolderStorage::~FolderStorage() {
  if (removeOnRelease_) RemoveTree(path_);
}

HRESULT FolderStorage::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown) return E_NOINTERFACE;
  *out = static_cast<IUnknown*>(this);
  AddRef();
  return S_OK;
}

ULONG FolderStorage::Release() {
  ULONG r = --refs_;
  if (r == 0) delete this;
  return r;
}

HRESULT FolderStorage::CreateStorage(const char16_t* name, DWORD mode, IStorage** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!name) return E_INVALIDARG;
  const std::string component = suite_text::utf16ToUtf8(name);
  if (!IsSingleComponent(component)) return E_INVALIDARG;
  const std::string path = path_ + "/" + component;
  if (mkdir(path.c_str(), 0700) != 0) {
    if (errno != EEXIST || !(mode & STGM_CREATE)) return STG_E_ACCESSDENIED;
    // lstat does not follow links, so a link or file of that name is refused, not replaced.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return STG_E_ACCESSDENIED;
    // Replaced: its old contents go (it lies below a folder this storage made).
    RemoveTree(path);
    if (mkdir(path.c_str(), 0700) != 0) return STG_E_ACCESSDENIED;
  }
  *out = new FolderStorage(path, false);
  return S_OK;
}

HRESULT FolderStorage::Commit(DWORD) {
  // Syncing a folder covers its entries, not the data of files inside it.
  int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return STG_E_ACCESSDENIED;
  int rc = fsync(fd);
  close(fd);
  return rc == 0 ? S_OK : STG_E_MEDIUMFULL;
}

}  // namespace SOUI
