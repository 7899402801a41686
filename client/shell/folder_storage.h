// Storage for the rich edit's embedded objects: a folder per storage. A root
// made for the rich edit is a temporary folder of its own, removed with its
// last reference. Home thread: the UI thread.
#pragma once

#include <string>

#include "soui/ole.h"

namespace SOUI {

class FolderStorage : public IStorage {
 public:
  // A new temporary folder under $TMPDIR (or /tmp); null when none can be made.
  static FolderStorage* CreateTemporary();

  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  // A sub-storage: a folder below this one, named as one path component.
  // STGM_CREATE replaces an existing one's contents; without it an existing
  // one is refused.
  HRESULT CreateStorage(const char16_t* name, DWORD mode, IStorage** out) override;
  // Makes what was written durable (fsync of the folder).
  HRESULT Commit(DWORD flags) override;
  const std::string& Path() const { return path_; }

 private:
  FolderStorage(std::string path, bool removeOnRelease) : path_(std::move(path)), removeOnRelease_(removeOnRelease) {}
  ~FolderStorage() override;
  ULONG refs_ = 1;
  std::string path_;
  bool removeOnRelease_;
};

}  // namespace SOUI
