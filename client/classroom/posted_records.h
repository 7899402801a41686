// Heap records a service thread posts to a dialog. A record posted to a
// window that is destroyed before it takes it would be lost with the
// window's queue; here every record posted and not yet taken stays listed
// and is freed with the list, which the dialog and the callbacks that post
// share. Post: any thread; Take: the window's thread.
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include "soui/soui.h"

template <class T>
class PostedRecords {
 public:
  PostedRecords() = default;
  PostedRecords(const PostedRecords&) = delete;
  PostedRecords& operator=(const PostedRecords&) = delete;
  ~PostedRecords() {
    for (T* record : pending_) delete record;
  }

  // Posts the record as wParam; a window that is gone frees it at once.
  void Post(SOUI::HWND to, SOUI::UINT msg, std::unique_ptr<T> record) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (::SOUI::PostMessage(to, msg, reinterpret_cast<SOUI::WPARAM>(record.get()), 0))
      pending_.insert(record.release());
  }

  // The record a message carried, now owned by the caller (also one that a
  // sender handed over without Post).
  std::unique_ptr<T> Take(SOUI::WPARAM wp) {
    T* record = reinterpret_cast<T*>(wp);
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(record);
    return std::unique_ptr<T>(record);
  }

 private:
  std::mutex mutex_;
  std::set<T*> pending_;
};
