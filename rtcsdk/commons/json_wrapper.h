#pragma once
// The one JSON object model of the SDK (parameters, profiles, policy
// documents) over cJSON. A wrapper owns its tree or is a view into a tree
// owned elsewhere; a view must not outlive that tree. Member lookup ignores
// letter case: a parameter document may spell a key in another case.
#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <string>

namespace orvex::commons::cjson {

// Item types as the wrapper numbers them.
enum item_type : int {
    kTypeFalse = 0,
    kTypeTrue = 1,
    kTypeNull = 2,
    kTypeNumber = 3,
    kTypeString = 4,
    kTypeArray = 5,
    kTypeObject = 6,
};

// The type of an item in the numbering above; -1 for null or a raw item.
int type_of(const cJSON* item);

// Home thread: any, one thread at a time (cJSON trees are not locked); a
// view shares its tree with the wrapper that owns it, so both stay on one thread.
class JsonWrapper {
public:
    JsonWrapper() = default;
    JsonWrapper(cJSON* node, bool owned) : node_(node), owned_(owned) {}
    explicit JsonWrapper(const char* text);
    JsonWrapper(const JsonWrapper& other);
    JsonWrapper& operator=(const JsonWrapper& other);
    JsonWrapper(JsonWrapper&& other) noexcept;
    JsonWrapper& operator=(JsonWrapper&& other) noexcept;
    ~JsonWrapper();

    // Ownership.
    void setNode(cJSON* node);
    cJSON* ownedNode();
    cJSON* clone() const;
    std::unique_ptr<JsonWrapper> detachToHeap();
    bool isValid() const { return node_ != nullptr; }
    bool isOwned() const { return owned_; }
    cJSON* node() const { return node_; }

    // Text and files.
    void parse(const char* text);
    bool loadFromFile(const std::string& path);
    bool saveToFile(const std::string& path) const;
    std::string toString(bool formatted) const;

    // Navigation (views).
    JsonWrapper child() const;
    JsonWrapper next() const;
    JsonWrapper prev() const;
    const char* name() const;
    cJSON* getItem(const char* name) const;
    cJSON* getTypedItem(const char* name, int type) const;
    cJSON* getArrayItem(int index) const;
    JsonWrapper getObject(const char* name) const;
    JsonWrapper getArray(const char* name) const;
    JsonWrapper getArrayAt(int index) const;
    int getArraySize() const;

    // Typed reading with defaults.
    bool getBooleanValue(const char* name, bool def) const;
    int getIntValue(const char* name, int def) const;
    uint32_t getUIntValue(const char* name, uint32_t def) const;
    double getDoubleValue(const char* name, double def) const;
    const char* getStringValue(const char* name, const char* def) const;
    bool asBoolean(bool def) const;
    int asInt(int def) const;
    uint32_t asUInt(uint32_t def) const;
    double asDouble(double def) const;
    const char* asString(const char* def) const;
    bool getBooleanAt(int index, bool def) const;
    int getIntAt(int index, int def) const;
    uint32_t getUIntAt(int index, uint32_t def) const;
    double getDoubleAt(int index, double def) const;
    const char* getStringAt(int index, const char* def) const;
    bool getBoolean(const char* name, bool& out) const;
    bool getString(const char* name, std::string& out) const;
    bool getUInt(const char* name, uint32_t& out) const;

    // Type tests.
    bool isArray() const;
    bool isBoolean() const;
    bool isNumber() const;
    bool isObject() const;
    bool isString() const;
    bool hasMember(const char* name) const;
    bool hasArray(const char* name) const;
    bool hasBooleanValue(const char* name) const;
    bool hasNull(const char* name) const;
    bool hasNumber(const char* name) const;
    bool hasObject(const char* name) const;
    bool hasString(const char* name) const;
    bool isArrayAt(int index) const;
    bool isBooleanAt(int index) const;
    bool isNullAt(int index) const;
    bool isNumberAt(int index) const;
    bool isObjectAt(int index) const;
    bool isStringAt(int index) const;

    // Writing the wrapper's own item.
    void setObject();
    void setArray();
    void setBoolean(bool value);
    void setInt(int value);
    void setDouble(double value);
    void setUInt(uint32_t value);
    void setString(const char* text);

    // Writing members.
    void setBooleanValue(const char* name, bool value);
    void setIntValue(const char* name, int value);
    void setDoubleValue(const char* name, double value);
    void setUIntValue(const char* name, uint32_t value);
    void setStringValue(const char* name, const char* text);
    void setItem(const char* name, const cJSON* item);
    void setMember(const char* name, const JsonWrapper& other);
    bool addMember(const char* name, cJSON* item);
    bool removeMember(const char* name);
    bool pushBackBoolean(bool value);
    bool pushBackInt(int value);
    bool pushBackString(const char* text);
    bool pushBackItem(cJSON* item);

    // Merging: objects merge member by member, arrays concatenate, anything
    // else is replaced by the other side's value.
    void merge(JsonWrapper& other);
    void mergeFrom(const char* text);
    void mergeDefaults(JsonWrapper& other);
    void mergeDefaultsFrom(const char* text);

private:
    void release();
    void replaceSelf(cJSON* item);
    void setNumberMember(const char* name, double value, bool integer, int int_value);
    // Takes the other's tree when it owns it (leaving it a view), else a copy.
    void adopt(JsonWrapper& other);

    cJSON* node_ = nullptr;
    bool owned_ = true;
};

std::string to_string(const JsonWrapper& wrapper);
bool item_to_bool(const cJSON* item, bool& out);
bool item_to_string(const cJSON* item, std::string& out);

}  // namespace orvex::commons::cjson
