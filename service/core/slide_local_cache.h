#pragma once
// The per-lesson record of courseware sets the lesson has shown, kept in the
// lesson's ".slide" file so that a reconnect or a restart finds them again.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Callers come from the window thread, the whiteboard's threads and pool
// workers; one mutex guards the map, every record and the file.
class SlideLocalCache {
public:
    struct SlideInfo {
        std::string slideId;
        std::string slideTeacherDocId;
        std::string slideFileName;
        bool visible = false;
        std::vector<int> slideAddrs;  // slide number of each page position
    };

    SlideLocalCache() = default;
    ~SlideLocalCache();
    SlideLocalCache(const SlideLocalCache&) = delete;
    SlideLocalCache& operator=(const SlideLocalCache&) = delete;

    // The lesson's file: folder + lessonUid + ".slide". A uid that is not a
    // single path component leaves no file (the cache then lives in memory only).
    bool setLessonFile(const std::string& folder, const std::string& lessonUid);
    void setPath(const std::string& path);
    std::string path() const;

    // Replaces the records with the file's; an unreadable or malformed file
    // gives an empty cache.
    void load();
    // Rewrites the whole file; a file that cannot be written is left as it was.
    void save();
    void clear();

    // An existing record keeps its teacher document id; a null list keeps its numbers.
    void add(const std::string& slideId, const std::string& slideTeacherDocId,
             const std::string& slideFileName, bool visible, const std::vector<int>* slideAddrs);

    bool isVisible(const std::string& slideId);
    int getPosByAddr(const std::string& slideId, int addr);
    int getAddrByPos(const std::string& slideId, int pos);
    // Points into the record: valid until it changes or the cache is cleared.
    const char* getFileName(const std::string& slideId);
    // The first slide number of the set, 0 without a record or numbers.
    int firstAddr(const std::string& slideId);
    // The first record's id as it is, then every later non-empty one after a ",";
    // out is left alone when the cache is empty.
    void getTeacherDocIds(std::string& out);

    // The file's text for the current records.
    std::string serialize();
    size_t size();

private:
    void clearLocked();
    std::string serializeLocked() const;
    const SlideInfo* findLocked(const std::string& slideId) const;

    std::map<std::string, std::unique_ptr<SlideInfo>> slides_;
    mutable std::mutex mutex_;
    std::string path_;
};
