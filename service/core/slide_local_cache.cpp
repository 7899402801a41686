/*
 * Keeps slide records in a map sorted by slide id and mirrors them to one JSON file. setLessonFile
 * or setPath names the file but neither reads nor writes it; load then fills the map, and save
 * writes out the text that serializeLocked builds. While the path is empty, load only clears and
 * save does nothing. The mutex is not recursive, so code that already holds it must call only the
 * helpers whose names end in Locked.
 */
#include "slide_local_cache.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "json_reading.h"
#include "path_component.h"
#include "request_address.h"
#include "utilities.h"

namespace js = lmws::json;

// Saving has to come first: after clear() the file would be overwritten with "[]".
SlideLocalCache::~SlideLocalCache() {
    save();
    clear();
}

// The folder is joined without a separator, so it must end in one: "/tmp/x/" and "l1" give
// "/tmp/x/l1.slide". A refused uid also empties the path, so a later save cannot write into the
// file of the lesson set before.
bool SlideLocalCache::setLessonFile(const std::string& folder, const std::string& lessonUid) {
    const bool usable = lmws::isSingleComponent(lessonUid);
    setPath(usable ? folder + lessonUid + ".slide" : std::string());
    return usable;
}

void SlideLocalCache::setPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
}

std::string SlideLocalCache::path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

void SlideLocalCache::load() {
    // clear() and path() lock for themselves, so both must run before the lock below is taken.
    // Reading and parsing hold no lock, and a record another thread adds meanwhile stays, because
    // emplace does not replace it.
    clear();
    const std::string file = path();
    if (file.empty()) return;
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::ostringstream text;
    text << in.rdbuf();
    Json::Value root;
    // Anything but an array (this cache never writes one) counts as no records.
    if (!js::parse(text.str(), root) || !root.isArray()) return;

    std::lock_guard<std::mutex> lock(mutex_);
    for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
        const Json::Value& item = root[i];
        if (!item.isObject()) continue;
        auto info = std::make_unique<SlideInfo>();
        info->slideId = js::asText(js::member(item, "slideId"));
        info->slideFileName = js::asText(js::member(item, "slideFileName"));
        info->visible = js::asInt(js::member(item, "visible")) != 0;
        info->slideTeacherDocId = js::asText(js::member(item, "slideTeacherDocId"));
        const Json::Value& addrs = js::member(item, "slideAddrs");
        for (Json::ArrayIndex j = 0; j < js::size(addrs); ++j)
            info->slideAddrs.push_back(js::asInt(addrs[j]));
        // The first record of a duplicated id stays.
        const std::string key = info->slideId;
        slides_.emplace(key, std::move(info));
    }
}

// Expects mutex_ to be held. The map's order gives the same text for the same records, whatever
// order they were added in.
std::string SlideLocalCache::serializeLocked() const {
    std::string text = "[";
    bool first = true;
    for (const auto& entry : slides_) {
        const SlideInfo& info = *entry.second;
        std::string addrs = "[";
        for (size_t i = 0; i < info.slideAddrs.size(); ++i) {
            if (i > 0) addrs += ",";
            addrs += intToString(info.slideAddrs[i]);
        }
        addrs += "]";
        if (!first) text += ",";
        first = false;
        text += "{\"slideId\":\"" + lmws::jsonEscape(info.slideId) + "\",\"slideTeacherDocId\":\"" +
                lmws::jsonEscape(info.slideTeacherDocId) + "\",\"slideFileName\":\"" +
                lmws::jsonEscape(info.slideFileName) + "\",\"visible\":" +
                (info.visible ? "1" : "0") + ",\"slideAddrs\":" + addrs + "}";
    }
    return text + "]";
}

std::string SlideLocalCache::serialize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return serializeLocked();
}

void SlideLocalCache::save() {
    // Held through the rename, so two saves of this cache cannot write the same ".tmp" file at
    // once.
    std::lock_guard<std::mutex> lock(mutex_);
    if (path_.empty()) return;
    const std::string text = serializeLocked();
    // Written beside the file and renamed over it, so a failed write never
    // leaves a cut file in place of the old one.
    const std::string temporary = path_ + ".tmp";
    FILE* out = fopen(temporary.c_str(), "wbe");
    if (out == nullptr) return;
    const bool written = fwrite(text.data(), 1, text.size(), out) == text.size();
    // fclose flushes what is still buffered, so a full disk may show only here. As a statement of
    // its own it also closes the file after a short write.
    const bool closed = fclose(out) == 0;
    // The rename is tried only after a whole write and a good close; a failure of any of the three
    // removes the temporary file.
    if (!written || !closed || rename(temporary.c_str(), path_.c_str()) != 0)
        remove(temporary.c_str());
}

void SlideLocalCache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    clearLocked();
}

void SlideLocalCache::clearLocked() { slides_.clear(); }

// A known id is updated in place. A new record given a null list starts without numbers, so
// getAddrByPos answers with the position itself until a list comes.
void SlideLocalCache::add(const std::string& slideId, const std::string& slideTeacherDocId,
                          const std::string& slideFileName, bool visible,
                          const std::vector<int>* slideAddrs) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = slides_.find(slideId);
    if (found == slides_.end()) {
        auto info = std::make_unique<SlideInfo>();
        info->slideId = slideId;
        info->slideTeacherDocId = slideTeacherDocId;
        info->slideFileName = slideFileName;
        info->visible = visible;
        if (slideAddrs != nullptr) info->slideAddrs = *slideAddrs;
        slides_.emplace(slideId, std::move(info));
        return;
    }
    SlideInfo& info = *found->second;
    info.slideFileName = slideFileName;
    info.visible = visible;
    if (slideAddrs != nullptr) info.slideAddrs = *slideAddrs;
}

// Expects mutex_ to be held, and the pointer is good only while it stays held, since clear()
// destroys the records.
const SlideLocalCache::SlideInfo* SlideLocalCache::findLocked(const std::string& slideId) const {
    auto found = slides_.find(slideId);
    return found != slides_.end() ? found->second.get() : nullptr;
}

bool SlideLocalCache::isVisible(const std::string& slideId) {
    std::lock_guard<std::mutex> lock(mutex_);
    const SlideInfo* info = findLocked(slideId);
    // An unknown set counts as visible; only a record can hide one.
    return info == nullptr || info->visible;
}

// With the numbers {3,4,5}, 5 gives position 2 and 9 gives 0, the same answer as for the first
// position. An unknown set gives the number back unchanged.
int SlideLocalCache::getPosByAddr(const std::string& slideId, int addr) {
    std::lock_guard<std::mutex> lock(mutex_);
    const SlideInfo* info = findLocked(slideId);
    if (info == nullptr) return addr;
    for (size_t i = 0; i < info->slideAddrs.size(); ++i) {
        if (info->slideAddrs[i] == addr) return static_cast<int>(i);
    }
    return 0;
}

// With the numbers {3,4,5}, position 1 gives 4, while 7, a negative position or an unknown set
// gives the position back. The sign is tested before the cast, which would turn -1 into a huge
// index.
int SlideLocalCache::getAddrByPos(const std::string& slideId, int pos) {
    std::lock_guard<std::mutex> lock(mutex_);
    const SlideInfo* info = findLocked(slideId);
    if (info == nullptr || pos < 0 || static_cast<size_t>(pos) >= info->slideAddrs.size())
        return pos;
    return info->slideAddrs[static_cast<size_t>(pos)];
}

const char* SlideLocalCache::getFileName(const std::string& slideId) {
    std::lock_guard<std::mutex> lock(mutex_);
    const SlideInfo* info = findLocked(slideId);
    return info != nullptr ? info->slideFileName.c_str() : "";
}

int SlideLocalCache::firstAddr(const std::string& slideId) {
    std::lock_guard<std::mutex> lock(mutex_);
    const SlideInfo* info = findLocked(slideId);
    return (info != nullptr && !info->slideAddrs.empty()) ? info->slideAddrs.front() : 0;
}

void SlideLocalCache::getTeacherDocIds(std::string& out) {
    // Under the mutex: adds may run on other threads meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    bool first = true;
    for (const auto& entry : slides_) {
        const std::string& id = entry.second->slideTeacherDocId;
        if (first) {
            // The first id replaces what out held and later ones are appended, in the order of
            // slide ids: "5", "" and "9" give "5,9".
            out = id;
            first = false;
        } else if (!id.empty()) {
            out += ",";
            out += id;
        }
    }
}

size_t SlideLocalCache::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return slides_.size();
}
