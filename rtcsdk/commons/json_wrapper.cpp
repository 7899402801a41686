/*
 * Wraps cJSON trees so that callers can parse, read, change, merge and print JSON documents. node_
 * points at one item and owned_ says whether release() frees it; navigation returns views into the
 * same tree, while copying a wrapper duplicates the tree and owns the duplicate. Reads by name or
 * index start from getItem and getArrayItem. A write to the wrapper's own item either changes it
 * in place, which a shared tree sees, or goes through replaceSelf, which leaves a former view
 * owning a separate item. Merging moves items between trees, so the source is changed too.
 */
#include "json_wrapper.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace orvex::commons::cjson {
namespace {

bool has_name(const char* name) { return name != nullptr && *name != '\0'; }

// The integer form of an item: a number's integer value, 1 for true, else 0.
int int_form(const cJSON* item) {
    // A string, null, array or object gives 0, not the caller's default: getIntValue("n", 7)
    // returns 0 for {"n":"5"} and 7 just when "n" is missing.
    switch (type_of(item)) {
        case kTypeNumber: return item->valueint;
        case kTypeTrue: return 1;
        default: return 0;
    }
}

// Converts without undefined behaviour: NaN gives 0, a negative value wraps
// as a 64-bit integer would.
uint32_t to_u32(double v) {
    if (std::isnan(v)) return 0;
    // The limits are tested before the casts because casting a double outside the target's range
    // is undefined. In between, the low 32 bits of the 64-bit value are kept: 4294967297.0 gives 1
    // and -1.0 gives 4294967295, while 1e20 stops at this limit.
    if (v >= 18446744073709551615.0) return std::numeric_limits<uint32_t>::max();
    if (v <= -9223372036854775808.0) return 0;
    if (v >= 0) return static_cast<uint32_t>(static_cast<uint64_t>(v));
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(v)));
}

// Searches root and everything below it by address, not by content. Siblings of root are not
// visited, so two members of one object count as disjoint.
bool contains(const cJSON* root, const cJSON* node) {
    if (root == node) return true;
    for (const cJSON* c = root ? root->child : nullptr; c; c = c->next) {
        if (contains(c, node)) return true;
    }
    return false;
}

// Moves the source's children into the target (see JsonWrapper::merge).
void merge_items(cJSON* target, cJSON* source) {
    // Roots of different types are left as they are on both sides. With equal types,
    // {"a":{"x":1},"l":[1]} and the source {"a":{"y":2},"l":[2]} give
    // {"a":{"x":1,"y":2},"l":[1,2]}.
    if (!target || !source || type_of(target) != type_of(source)) return;
    cJSON* child = source->child;
    while (child) {
        // Detaching clears the child's next pointer, so the successor has to be read first or the
        // loop would end after the first moved item.
        cJSON* following = child->next;
        // Array elements have no key and so find no member, which is what makes arrays
        // concatenate.
        cJSON* member = child->string ? cJSON_GetObjectItem(target, child->string) : nullptr;
        if (member) {
            // Recursion needs children on both sides. An empty container therefore replaces:
            // {"a":[1]} merged with {"a":[]} ends as {"a":[]}. After a recursion the source keeps
            // its child, emptied of what was moved, and still has to free it.
            if (member->child && child->child && type_of(member) == type_of(child)) {
                merge_items(member, child);
            } else {
                cJSON_DetachItemViaPointer(source, child);
                // Frees the old member. The moved item brings its own key along, so the source's
                // spelling wins when the two differ in letter case.
                cJSON_ReplaceItemViaPointer(target, member, child);
            }
        } else {
            cJSON_DetachItemViaPointer(source, child);
            cJSON_AddItemToArray(target, child);
        }
        child = following;
    }
}

bool disjoint(const cJSON* a, const cJSON* b) { return !contains(a, b) && !contains(b, a); }

// Replaces the member of that name (any case) or adds it; the item is freed
// when neither can be done.
void replace_or_add(cJSON* object, const char* name, cJSON* item) {
    if (!item) return;
    // Replacing keeps the member's position but frees the old item, so pointers and views into it
    // are invalid afterwards.
    bool done = cJSON_GetObjectItem(object, name) ? cJSON_ReplaceItemInObject(object, name, item)
                                                   : cJSON_AddItemToObject(object, name, item);
    if (!done) cJSON_Delete(item);
}

}  // namespace

int type_of(const cJSON* item) {
    if (!item) return -1;
    // The low byte holds the type; the higher bits are cJSON's flags for references and constant
    // keys and would spoil the comparison.
    switch (item->type & 0xFF) {
        case cJSON_False: return kTypeFalse;
        case cJSON_True: return kTypeTrue;
        case cJSON_NULL: return kTypeNull;
        case cJSON_Number: return kTypeNumber;
        case cJSON_String: return kTypeString;
        case cJSON_Array: return kTypeArray;
        case cJSON_Object: return kTypeObject;
        default: return -1;
    }
}

JsonWrapper::JsonWrapper(const char* text) { parse(text); }

JsonWrapper::JsonWrapper(const JsonWrapper& other)
    : node_(other.node_ ? cJSON_Duplicate(other.node_, true) : nullptr), owned_(true) {}

JsonWrapper& JsonWrapper::operator=(const JsonWrapper& other) {
    if (this == &other) return *this;
    // The copy is made before the release because other may be a view into the tree that this
    // wrapper is about to free.
    cJSON* copy = other.node_ ? cJSON_Duplicate(other.node_, true) : nullptr;
    release();
    node_ = copy;
    owned_ = true;
    return *this;
}

// The source ends as an empty view, so its destructor has nothing to free.
JsonWrapper::JsonWrapper(JsonWrapper&& other) noexcept : node_(other.node_), owned_(other.owned_) {
    other.node_ = nullptr;
    other.owned_ = false;
}

JsonWrapper& JsonWrapper::operator=(JsonWrapper&& other) noexcept {
    if (this == &other) return *this;
    release();
    node_ = other.node_;
    owned_ = other.owned_;
    other.node_ = nullptr;
    other.owned_ = false;
    return *this;
}

JsonWrapper::~JsonWrapper() { release(); }

void JsonWrapper::release() {
    // A view merely drops its pointer. owned_ keeps its value here, so a caller that stores a new
    // node afterwards must set the flag as well.
    if (owned_ && node_) cJSON_Delete(node_);
    node_ = nullptr;
}

void JsonWrapper::replaceSelf(cJSON* item) {
    release();
    node_ = item;
    owned_ = true;
}

void JsonWrapper::setNode(cJSON* node) {
    // Passing the node already held makes a view its owner without freeing anything; the tree must
    // then have no other owner. Releasing first would free the very node being set.
    if (node == node_) {
        owned_ = node != nullptr || owned_;
        return;
    }
    replaceSelf(node);
}

// Hands the tree to the caller, who must free it with cJSON_Delete. A view returns null and stays
// unchanged, since it has nothing to give away.
cJSON* JsonWrapper::ownedNode() {
    if (!owned_) return nullptr;
    cJSON* node = node_;
    node_ = nullptr;
    owned_ = false;
    return node;
}

cJSON* JsonWrapper::clone() const { return node_ ? cJSON_Duplicate(node_, true) : nullptr; }

std::unique_ptr<JsonWrapper> JsonWrapper::detachToHeap() {
    // An owner gives up its tree and ends empty; a view keeps its pointer and the result gets a
    // deep copy. In both cases the heap wrapper owns what it holds.
    if (owned_) {
        auto out = std::make_unique<JsonWrapper>(node_, true);
        node_ = nullptr;
        owned_ = false;
        return out;
    }
    return std::make_unique<JsonWrapper>(clone(), true);
}

void JsonWrapper::parse(const char* text) {
    // The old tree goes before the text is read, so text must not point into it, as a result of
    // getStringValue would. Null, empty or malformed text leaves an empty wrapper, which isValid()
    // reports.
    release();
    owned_ = true;
    if (text && *text) node_ = cJSON_Parse(text);
}

bool JsonWrapper::loadFromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // Read whole: a document is never cut at some buffer size.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    // A file that cannot be opened or is empty leaves the present tree alone; one that does not
    // parse has already cost it.
    if (text.empty()) return false;
    parse(text.c_str());
    return isValid();
}

bool JsonWrapper::saveToFile(const std::string& path) const {
    if (!node_ || path.empty()) return false;
    char* text = cJSON_Print(node_);
    if (!text) return false;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = false;
    if (f) {
        const size_t n = std::strlen(text);
        ok = std::fwrite(text, 1, n, f) == n;
        // Closing writes out what stdio still buffers, so its result counts as much as that of
        // fwrite. It stands first in the expression so that the file is closed after a short write
        // too.
        ok = std::fclose(f) == 0 && ok;
    }
    cJSON_free(text);
    return ok;
}

std::string JsonWrapper::toString(bool formatted) const {
    if (!node_) return std::string();
    char* text = formatted ? cJSON_Print(node_) : cJSON_PrintUnformatted(node_);
    if (!text) return std::string();
    std::string out(text);
    cJSON_free(text);
    return out;
}

JsonWrapper JsonWrapper::child() const { return JsonWrapper(node_ ? node_->child : nullptr, false); }
JsonWrapper JsonWrapper::next() const { return JsonWrapper(node_ ? node_->next : nullptr, false); }

JsonWrapper JsonWrapper::prev() const {
    // cJSON links the first child's prev to the last one; that is no sibling.
    if (!node_ || !node_->prev || node_->prev->next != node_) return JsonWrapper(nullptr, false);
    return JsonWrapper(node_->prev, false);
}

const char* JsonWrapper::name() const { return node_ ? node_->string : nullptr; }

// The result is still part of the tree: the caller must not free it, and it is gone once the
// member is replaced or removed.
cJSON* JsonWrapper::getItem(const char* name) const {
    if (!node_ || !has_name(name)) return nullptr;
    return cJSON_GetObjectItem(node_, name);
}

cJSON* JsonWrapper::getTypedItem(const char* name, int type) const {
    cJSON* item = getItem(name);
    // A missing member has type -1, which equals none of the item_type values, so missing and
    // wrongly typed members both give null.
    return type_of(item) == type ? item : nullptr;
}

cJSON* JsonWrapper::getArrayItem(int index) const {
    if (!node_ || index < 0) return nullptr;
    // cJSON walks the list from its start for each lookup, so a loop over indexes costs quadratic
    // time; child() and next() step through in linear time. An index past the end gives null.
    return cJSON_GetArrayItem(node_, index);
}

JsonWrapper JsonWrapper::getObject(const char* name) const {
    return JsonWrapper(getTypedItem(name, kTypeObject), false);
}

JsonWrapper JsonWrapper::getArray(const char* name) const {
    return JsonWrapper(getTypedItem(name, kTypeArray), false);
}

JsonWrapper JsonWrapper::getArrayAt(int index) const {
    cJSON* item = getArrayItem(index);
    return JsonWrapper(type_of(item) == kTypeArray ? item : nullptr, false);
}

int JsonWrapper::getArraySize() const { return node_ ? cJSON_GetArraySize(node_) : 0; }

bool JsonWrapper::getBooleanValue(const char* name, bool def) const {
    const int t = type_of(getItem(name));
    return t == kTypeTrue ? true : t == kTypeFalse ? false : def;
}

int JsonWrapper::getIntValue(const char* name, int def) const {
    cJSON* item = getItem(name);
    return item ? int_form(item) : def;
}

uint32_t JsonWrapper::getUIntValue(const char* name, uint32_t def) const {
    // Stricter than getIntValue: a member that is not a number gives the default, so true reads as
    // def here and as 1 there.
    cJSON* item = getTypedItem(name, kTypeNumber);
    return item ? to_u32(item->valuedouble) : def;
}

double JsonWrapper::getDoubleValue(const char* name, double def) const {
    cJSON* item = getTypedItem(name, kTypeNumber);
    return item ? item->valuedouble : def;
}

const char* JsonWrapper::getStringValue(const char* name, const char* def) const {
    cJSON* item = getTypedItem(name, kTypeString);
    return item ? item->valuestring : def;
}

bool JsonWrapper::asBoolean(bool def) const {
    const int t = type_of(node_);
    return t == kTypeTrue ? true : t == kTypeFalse ? false : def;
}

// Unlike getIntValue, these take a number or fall back to def; a true item is not turned into 1.
int JsonWrapper::asInt(int def) const { return isNumber() ? node_->valueint : def; }
uint32_t JsonWrapper::asUInt(uint32_t def) const { return isNumber() ? to_u32(node_->valuedouble) : def; }
double JsonWrapper::asDouble(double def) const { return isNumber() ? node_->valuedouble : def; }
const char* JsonWrapper::asString(const char* def) const { return isString() ? node_->valuestring : def; }

bool JsonWrapper::getBooleanAt(int index, bool def) const {
    const int t = type_of(getArrayItem(index));
    return t == kTypeTrue ? true : t == kTypeFalse ? false : def;
}

int JsonWrapper::getIntAt(int index, int def) const {
    cJSON* item = getArrayItem(index);
    return item ? int_form(item) : def;
}

uint32_t JsonWrapper::getUIntAt(int index, uint32_t def) const {
    cJSON* item = getArrayItem(index);
    // The type is not tested, so def covers just a missing element. cJSON leaves valuedouble at
    // zero for other types: the element true gives 0 here but 1 from getIntAt.
    return item ? to_u32(item->valuedouble) : def;
}

double JsonWrapper::getDoubleAt(int index, double def) const {
    cJSON* item = getArrayItem(index);
    return item ? item->valuedouble : def;
}

const char* JsonWrapper::getStringAt(int index, const char* def) const {
    cJSON* item = getArrayItem(index);
    if (!item) return def;
    // An element of another type gives null, not def, so callers must expect null even when they
    // pass a default.
    return type_of(item) == kTypeString ? item->valuestring : nullptr;
}

bool JsonWrapper::getBoolean(const char* name, bool& out) const {
    cJSON* item = getItem(name);
    if (!item) return false;
    // The return value tells that the member exists; if it is not a boolean, out keeps what the
    // caller put there.
    item_to_bool(item, out);
    return true;
}

bool JsonWrapper::getString(const char* name, std::string& out) const { return item_to_string(getItem(name), out); }

bool JsonWrapper::getUInt(const char* name, uint32_t& out) const {
    cJSON* item = getTypedItem(name, kTypeNumber);
    if (!item) return false;
    out = to_u32(item->valuedouble);
    return true;
}

bool JsonWrapper::isArray() const { return type_of(node_) == kTypeArray; }
bool JsonWrapper::isBoolean() const { return type_of(node_) == kTypeTrue || type_of(node_) == kTypeFalse; }
bool JsonWrapper::isNumber() const { return type_of(node_) == kTypeNumber; }
bool JsonWrapper::isObject() const { return type_of(node_) == kTypeObject; }
bool JsonWrapper::isString() const { return type_of(node_) == kTypeString; }

bool JsonWrapper::hasMember(const char* name) const { return getItem(name) != nullptr; }
bool JsonWrapper::hasArray(const char* name) const { return getTypedItem(name, kTypeArray) != nullptr; }
bool JsonWrapper::hasBooleanValue(const char* name) const {
    const int t = type_of(getItem(name));
    return t == kTypeTrue || t == kTypeFalse;
}
bool JsonWrapper::hasNull(const char* name) const { return getTypedItem(name, kTypeNull) != nullptr; }
bool JsonWrapper::hasNumber(const char* name) const { return getTypedItem(name, kTypeNumber) != nullptr; }
bool JsonWrapper::hasObject(const char* name) const { return getTypedItem(name, kTypeObject) != nullptr; }
bool JsonWrapper::hasString(const char* name) const { return getTypedItem(name, kTypeString) != nullptr; }

bool JsonWrapper::isArrayAt(int index) const { return type_of(getArrayItem(index)) == kTypeArray; }
bool JsonWrapper::isBooleanAt(int index) const {
    const int t = type_of(getArrayItem(index));
    return t == kTypeTrue || t == kTypeFalse;
}
bool JsonWrapper::isNullAt(int index) const { return type_of(getArrayItem(index)) == kTypeNull; }
bool JsonWrapper::isNumberAt(int index) const { return type_of(getArrayItem(index)) == kTypeNumber; }
bool JsonWrapper::isObjectAt(int index) const { return type_of(getArrayItem(index)) == kTypeObject; }
bool JsonWrapper::isStringAt(int index) const { return type_of(getArrayItem(index)) == kTypeString; }

void JsonWrapper::setObject() { replaceSelf(cJSON_CreateObject()); }
void JsonWrapper::setArray() { replaceSelf(cJSON_CreateArray()); }

void JsonWrapper::setBoolean(bool value) {
    if (isBoolean()) {
        // Just the two boolean bits change, so the key, the links and the flags survive and the
        // item stays in its tree.
        node_->type = (node_->type & ~(cJSON_True | cJSON_False)) | (value ? cJSON_True : cJSON_False);
        return;
    }
    // Not a boolean yet: becomes the number 1 or 0, as stored documents expect.
    replaceSelf(cJSON_CreateNumber(value ? 1 : 0));
}

void JsonWrapper::setInt(int value) {
    if (isNumber()) {
        // Both number fields must agree, since asInt reads valueint while asDouble, asUInt and
        // printing use valuedouble.
        node_->valueint = value;
        node_->valuedouble = value;
        return;
    }
    replaceSelf(cJSON_CreateNumber(value));
}

void JsonWrapper::setDouble(double value) {
    if (isNumber()) {
        // The helper keeps valuedouble exact and limits valueint to the int range: after
        // setUInt(3000000000), asUInt gives 3000000000 and asInt gives 2147483647.
        cJSON_SetNumberHelper(node_, value);
        return;
    }
    replaceSelf(cJSON_CreateNumber(value));
}

void JsonWrapper::setUInt(uint32_t value) { setDouble(static_cast<double>(value)); }

void JsonWrapper::setString(const char* text) {
    if (!text) return;
    // The new item is built before replaceSelf frees the old one, so text may point into the
    // wrapper's own string. Null changes nothing, whereas setStringValue takes null as a removal.
    replaceSelf(cJSON_CreateString(text));
}

void JsonWrapper::setBooleanValue(const char* name, bool value) {
    if (!node_ || !name) return;
    cJSON* member = *name ? cJSON_GetObjectItem(node_, name) : nullptr;
    // An equal value keeps its item, and so the pointers to it. Otherwise the member is replaced,
    // also when it is a boolean of the other value.
    if (member && type_of(member) == (value ? kTypeTrue : kTypeFalse)) return;
    replace_or_add(node_, name, cJSON_CreateBool(value));
}

void JsonWrapper::setNumberMember(const char* name, double value, bool integer, int int_value) {
    if (!node_ || !name) return;
    cJSON* member = *name ? cJSON_GetObjectItem(node_, name) : nullptr;
    // An existing number is updated in place, so pointers to the member stay valid; any other type
    // is replaced by a new item.
    if (member && type_of(member) == kTypeNumber) {
        if (integer) {
            member->valueint = int_value;
            member->valuedouble = int_value;
        } else {
            cJSON_SetNumberHelper(member, value);
        }
        return;
    }
    replace_or_add(node_, name, cJSON_CreateNumber(integer ? int_value : value));
}

void JsonWrapper::setIntValue(const char* name, int value) { setNumberMember(name, value, true, value); }
void JsonWrapper::setDoubleValue(const char* name, double value) { setNumberMember(name, value, false, 0); }
void JsonWrapper::setUIntValue(const char* name, uint32_t value) {
    setNumberMember(name, static_cast<double>(value), false, 0);
}

void JsonWrapper::setStringValue(const char* name, const char* text) {
    if (!node_ || !name) return;
    cJSON* member = *name ? cJSON_GetObjectItem(node_, name) : nullptr;
    if (!text) {
        if (member) cJSON_Delete(cJSON_DetachItemViaPointer(node_, member));
        return;
    }
    // The new string is created before the old member is freed, so text may be that member's
    // present value.
    replace_or_add(node_, name, cJSON_CreateString(text));
}

void JsonWrapper::setItem(const char* name, const cJSON* item) {
    if (!node_ || !name || !item) return;
    // The caller keeps its item, as a deep copy is stored. The copy is made before the
    // replacement, so item may even come from this tree.
    replace_or_add(node_, name, cJSON_Duplicate(item, true));
}

void JsonWrapper::setMember(const char* name, const JsonWrapper& other) { setItem(name, other.node_); }

bool JsonWrapper::addMember(const char* name, cJSON* item) {
    if (!item) return false;
    // Takes the item over in either outcome: it is in the tree or freed. No member of that name is
    // looked for, so adding "a" twice keeps both, and lookups find the first.
    if (!node_ || !name || !cJSON_AddItemToObject(node_, name, item)) {
        cJSON_Delete(item);
        return false;
    }
    return true;
}

bool JsonWrapper::removeMember(const char* name) {
    if (!node_ || !has_name(name)) return false;
    // Removes the first match alone; a second member of the same name stays and becomes the one
    // that lookups find.
    cJSON* member = cJSON_DetachItemFromObject(node_, name);
    if (!member) return false;
    cJSON_Delete(member);
    return true;
}

bool JsonWrapper::pushBackBoolean(bool value) { return pushBackItem(cJSON_CreateBool(value)); }
bool JsonWrapper::pushBackInt(int value) { return pushBackItem(cJSON_CreateNumber(value)); }
bool JsonWrapper::pushBackString(const char* text) { return text ? pushBackItem(cJSON_CreateString(text)) : false; }

bool JsonWrapper::pushBackItem(cJSON* item) {
    if (!item) return false;
    // The item belongs to this call from here on: on failure it is freed, so the caller must not
    // use or free it after a false.
    if (!node_ || !cJSON_AddItemToArray(node_, item)) {
        cJSON_Delete(item);
        return false;
    }
    return true;
}

void JsonWrapper::adopt(JsonWrapper& other) {
    if (other.owned_) {
        replaceSelf(other.node_);
        // The other wrapper still points at the tree but as a view, so it must not be used after
        // this one frees it.
        other.owned_ = false;
    } else {
        // The other only views its tree: taking it would free it twice.
        replaceSelf(cJSON_Duplicate(other.node_, true));
    }
}

void JsonWrapper::merge(JsonWrapper& other) {
    if (!other.node_) return;
    if (!node_) {
        adopt(other);
        return;
    }
    // Merging a tree into itself or into a part of itself would free what is being walked.
    if (!disjoint(node_, other.node_)) return;
    // Moves items out of the other tree even when other is a view, so the tree's owner sees them
    // go. What was not moved stays with that owner.
    merge_items(node_, other.node_);
}

void JsonWrapper::mergeFrom(const char* text) {
    // Text that does not parse gives an empty wrapper, which merge ignores. The leftovers of the
    // parsed tree are freed on return.
    JsonWrapper parsed(text);
    merge(parsed);
}

void JsonWrapper::mergeDefaults(JsonWrapper& other) {
    if (!other.node_) return;
    if (!node_) {
        adopt(other);
        return;
    }
    if (!disjoint(node_, other.node_)) return;
    cJSON* base = other.owned_ ? other.node_ : cJSON_Duplicate(other.node_, true);
    if (!base) return;
    // The other tree is the base and this one is merged over it, so own values win: {"a":1} with
    // the defaults {"a":5,"b":2} gives {"a":1,"b":2}. Arrays put the defaults first: own [2] and
    // default [1] give [1,2].
    merge_items(base, node_);
    // The base now belongs to this wrapper; were the flag left set, both destructors would free
    // it.
    if (other.owned_) other.owned_ = false;
    replaceSelf(base);
}

void JsonWrapper::mergeDefaultsFrom(const char* text) {
    JsonWrapper parsed(text);
    mergeDefaults(parsed);
}

std::string to_string(const JsonWrapper& wrapper) { return wrapper.toString(false); }

bool item_to_bool(const cJSON* item, bool& out) {
    const int t = type_of(item);
    // out is written just for a real boolean, so a caller can preset it with its default.
    if (t != kTypeTrue && t != kTypeFalse) return false;
    out = t == kTypeTrue;
    return true;
}

bool item_to_string(const cJSON* item, std::string& out) {
    if (type_of(item) != kTypeString || !item->valuestring) return false;
    out = item->valuestring;
    return true;
}

}  // namespace orvex::commons::cjson
