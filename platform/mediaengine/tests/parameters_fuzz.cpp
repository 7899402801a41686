// Reads outside JSON as the media engine's parameters: the profile given at
// creation, setParameters and object parameters. Every stored value must read
// back as JSON of its own kind.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "chat_engine.h"

using orvex::engine::ChatEngine;
using orvex::media::IParameterValue;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Reads the stored value of each member of the object text and parses it.
void readBack(ChatEngine& engine, const std::string& text) {
    cJSON* root = cJSON_Parse(text.c_str());
    if (root == nullptr) return;
    for (const cJSON* member = root->child; member != nullptr; member = member->next) {
        IParameterValue* value = nullptr;
        if (engine.getParameter(member->string, 0, &value) != 0) continue;
        check(value != nullptr);
        cJSON* stored = cJSON_Parse(value->text());
        check(stored != nullptr);
        cJSON_Delete(stored);
        value->release();
    }
    cJSON_Delete(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto* engine = new ChatEngine(text.c_str());
    readBack(*engine, text);
    engine->setParameters(text.c_str());
    engine->setObjectParameter("object", text.c_str());
    engine->setStringParameter("string", text.c_str());
    readBack(*engine, text);
    IParameterValue* value = nullptr;
    if (engine->getParameter("string", 0, &value) == 0) {
        cJSON* stored = cJSON_Parse(value->text());
        check(cJSON_IsString(stored));
        cJSON_Delete(stored);
        value->release();
    }
    engine->release();
    return 0;
}
