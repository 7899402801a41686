/*
 * Routes parameters between JSON texts and the handlers registered for their keys. Setting tries
 * the exact handler, then the fallback, then a prefix handler; reading picks one handler in the
 * order exact, prefix, fallback. A dotted value that nobody takes can wait in the pending object,
 * from which bindParameter replays it when a matching handler registers. Handlers are held as
 * plain pointers and called later, so one must outlive its registration, and the fallback must
 * stay alive until it is replaced.
 */
#include "parameter_registry.h"

#include <cctype>
#include <cstring>

#include "engine_notification.h"
#include "log.h"

namespace orvex::rtc {

using commons::cjson::JsonWrapper;

namespace {

// A name shorter than the prefix does not match, since the comparison stops at the name's end. An
// empty prefix would match every name, which is why registerParameter refuses it.
bool startsWith(const char* name, const std::string& prefix) {
    return std::strncmp(name, prefix.c_str(), prefix.size()) == 0;
}

// Puts the notification's quiet flag back on every way out.
class QuietScope {
public:
    // Saves the flag rather than assuming false, so a set call nested inside a handler gives the
    // outer call its own setting back.
    QuietScope(RtcEngineNotification* n, bool quiet) : n_(n), saved_(n ? n->quiet() : false) {
        if (n_) n_->setQuiet(quiet);
    }
    ~QuietScope() {
        if (n_) n_->setQuiet(saved_);
    }
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;

private:
    RtcEngineNotification* n_;
    bool saved_;
};

}  // namespace

ParameterRegistry::ParameterRegistry(RtcEngineNotification* notification) : notification_(notification) {
    pendingValues_.setObject();
}

namespace {

// Values that are credentials (channel keys, encryption secrets, passwords,
// tokens) never reach the log; their members are written as "***".
bool isCredentialKey(const char* name) {
    if (!name) return false;
    std::string key(name);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A word counts anywhere in the lower-cased name: "a.Channel_Key.b" is masked because it
    // contains "channel_key".
    for (const char* word : {"channel_key", "master_key", "secret", "password", "token"}) {
        if (key.find(word) != std::string::npos) return true;
    }
    return false;
}

std::string textForLog(const JsonWrapper& document) {
    bool masked = false;
    for (cJSON* item = document.node()->child; item && !masked; item = item->next) {
        masked = isCredentialKey(item->string);
    }
    if (!masked) return document.toString(false);
    // Built member by member, so a name given twice is masked twice.
    JsonWrapper copy(cJSON_CreateObject(), true);
    for (cJSON* item = document.node()->child; item; item = item->next) {
        const char* name = item->string ? item->string : "";
        // Other values are deep copies, because the new object frees its members and the document
        // must keep its own.
        cJSON* value = isCredentialKey(name) ? cJSON_CreateString("***") : cJSON_Duplicate(item, true);
        if (value) cJSON_AddItemToObject(copy.node(), name, value);
    }
    return copy.toString(false);
}

}  // namespace

void ParameterRegistry::setParameters(const std::string& text, bool keepPending, bool quiet) {
    JsonWrapper document(text.c_str());
    if (!document.isValid()) return;
    applyJson(document, keepPending, quiet);
}

// Registered prefixes should not overlap. With both "a." and "a.b." present, the iteration order
// of the unordered map decides which handler gets "a.b.c".
IRtcParameter* ParameterRegistry::findPrefixHandler(const std::string& key) const {
    for (const auto& entry : prefixHandlers_) {
        if (startsWith(key.c_str(), entry.first)) return entry.second;
    }
    return nullptr;
}

void ParameterRegistry::keepPending(const char* name, const cJSON* value) {
    // The copy is needed because the value belongs to the caller's document, while the pending
    // object must own what it keeps until a handler registers.
    cJSON* copy = cJSON_Duplicate(value, true);
    if (!copy) return;
    cJSON* pending = pendingValues_.node();
    // Member lookup ignores letter case: a name differing only in case
    // replaces the earlier value.
    if (cJSON_GetObjectItem(pending, name)) {
        cJSON_ReplaceItemInObject(pending, name, copy);
    } else {
        cJSON_AddItemToObject(pending, name, copy);
    }
}

void ParameterRegistry::applyJson(const JsonWrapper& document, bool keepPending, bool quiet) {
    if (!document.isObject()) return;
    // Held for the whole loop, so the quiet setting covers the handlers' work and the reports, and
    // is undone on return.
    QuietScope scope(notification_, quiet);
    if (!quiet) commons::log(1, "[rp] %s", textForLog(document).c_str());

    for (cJSON* item = document.node()->child; item; item = item->next) {
        const char* name = item->string ? item->string : "";
        const std::string key(name);
        const JsonWrapper value(item, false);
        int result = kNotTaken;
        bool handled = true;
        bool taken = false;
        if (!key.empty()) {
            auto exact = keyHandlers_.find(key);
            if (exact != keyHandlers_.end()) {
                handled = true;
                result = exact->second->setValue(key, value, handled);
                taken = handled;
            }
            // An exact handler that declined with 0 skips the fallback.
            if (!taken && result != 0 && fallbackHandler_) {
                handled = true;
                result = fallbackHandler_->setValue(key, value, handled);
                taken = handled;
            }
            // Reached also when the exact handler declined with 0: that skips the fallback but not
            // the prefix handler.
            if (!taken) {
                if (IRtcParameter* prefix = findPrefixHandler(key)) {
                    handled = true;
                    result = prefix->setValue(key, value, handled);
                    taken = handled;
                }
            }
            if (!taken && keepPending) {
                // Only dotted names are stored. With nobody to take them, "a.b" is kept and "ab"
                // is dropped, yet both end as kPending and go unreported.
                if (key.find('.') != std::string::npos) this->keepPending(name, item);
                result = kPending;
            }
        }
        // An empty name skips all handlers and is reported as kNotTaken. Otherwise the result is
        // that of the last handler asked, even one that declined.
        if (result != kPending && notification_) notification_->onApiCallExecuted(key, result);
    }
}

void ParameterRegistry::getParameters(const std::string& request, JsonWrapper& answer) {
    JsonWrapper keys(request.c_str());
    if (!keys.isArray()) return;
    answer.setObject();
    for (cJSON* item = keys.node()->child; item; item = item->next) {
        if (!cJSON_IsString(item) || !item->valuestring || !*item->valuestring) continue;
        std::string key(item->valuestring);
        std::string argumentText;
        const char* argument = nullptr;
        // "a.b:7" asks for key "a.b" with argument "7"; "a.b:" asks for the same key with a null
        // argument.
        size_t colon = key.find(':');
        if (colon != std::string::npos) {
            argumentText = key.substr(colon + 1);
            key.resize(colon);
            if (!argumentText.empty()) argument = argumentText.c_str();
        }
        IRtcParameter* handler = nullptr;
        auto exact = keyHandlers_.find(key);
        if (exact != keyHandlers_.end()) {
            handler = exact->second;
        } else if (IRtcParameter* prefix = findPrefixHandler(key)) {
            handler = prefix;
        } else {
            handler = fallbackHandler_;
        }
        if (!handler) continue;
        JsonWrapper value;
        // A handler that fails leaves its key out of the answer; no other handler is tried.
        if (handler->getValue(key, argument, value) != 0) continue;
        cJSON* node = value.isOwned() ? value.ownedNode() : value.clone();
        // Adding does not look for an existing member, so "a.b:1" and "a.b:2" in one request give
        // two members named "a.b".
        if (node) cJSON_AddItemToObject(answer.node(), key.c_str(), node);
    }
}

bool ParameterRegistry::registerParameter(const std::string& prefix, IRtcParameter* handler) {
    // The insertion is tested last, so a refused call changes nothing and an earlier handler for
    // the same prefix stays in place.
    if (prefix.empty() || !handler || !prefixHandlers_.emplace(prefix, handler).second) return false;
    // Calls setValue before registration returns, so the handler must be ready to take values by
    // then.
    bindParameter(prefix, handler, false);
    return true;
}

bool ParameterRegistry::registerParameterEx(const std::string& key, IRtcParameter* handler) {
    if (key.empty() || !handler || !keyHandlers_.emplace(key, handler).second) return false;
    bindParameter(key, handler, true);
    return true;
}

bool ParameterRegistry::unregisterParameter(const std::string& prefix) { return prefixHandlers_.erase(prefix) > 0; }

bool ParameterRegistry::unregisterParameterEx(const std::string& key) { return keyHandlers_.erase(key) > 0; }

void ParameterRegistry::bindParameter(const std::string& key, IRtcParameter* handler, bool exact) {
    if (!handler) return;
    cJSON* pending = pendingValues_.node();
    if (exact) {
        cJSON* item = cJSON_GetObjectItem(pending, key.c_str());
        if (!item) return;
        bool handled = false;
        // Only the return value decides here, not the handled flag. A value refused with non-zero
        // stays pending and is offered again at the next matching registration.
        if (handler->setValue(key, JsonWrapper(item, false), handled) == 0) {
            cJSON_Delete(cJSON_DetachItemViaPointer(pending, item));
        }
        return;
    }
    cJSON* item = pending->child;
    while (item) {
        // Read before the handler runs, because a taken item is freed below and its next pointer
        // goes with it.
        cJSON* following = item->next;
        const char* name = item->string ? item->string : "";
        if (startsWith(name, key)) {
            bool handled = false;
            if (handler->setValue(name, JsonWrapper(item, false), handled) == 0) {
                cJSON_Delete(cJSON_DetachItemViaPointer(pending, item));
            }
        }
        item = following;
    }
}

bool ParameterRegistry::setFallbackHandler(IRtcParameter* handler) {
    // Pending values are not replayed to a new fallback. Null removes the current one.
    fallbackHandler_ = handler;
    return true;
}

}  // namespace orvex::rtc
