// Parses outside text with the JSON wrapper and runs the readers, printers
// and merges over the result.
#include <cstdint>
#include <string>

#include "json_wrapper.h"

using orvex::commons::cjson::JsonWrapper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The first half and the rest make two documents to merge.
    const size_t half = size / 2;
    const std::string first = text.substr(0, half);
    const std::string second = text.substr(half);

    JsonWrapper doc(text.c_str());
    doc.toString(true);
    doc.toString(false);
    for (JsonWrapper c = doc.child(); c.isValid(); c = c.next()) {
        const char* name = c.name();
        doc.getIntValue(name, 0);
        doc.getUIntValue(name, 0);
        doc.getStringValue(name, "");
        doc.getObject(name).getArraySize();
        c.asDouble(0);
        c.getArrayAt(0).getStringAt(0, "");
    }
    for (int i = 0; i < doc.getArraySize() && i < 64; ++i) {
        doc.getIntAt(i, 0);
        doc.getUIntAt(i, 0);
        doc.getStringAt(i, "");
    }

    JsonWrapper a(first.c_str());
    JsonWrapper b(second.c_str());
    JsonWrapper copy = a;
    a.merge(b);
    a.mergeFrom(text.c_str());
    copy.mergeDefaults(b);
    copy.mergeDefaultsFrom(second.c_str());
    JsonWrapper view = copy.child();
    a.merge(view);
    a.toString(false);
    copy.toString(true);
    return 0;
}
