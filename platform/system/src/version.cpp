// The product version record: an ELF note ("LmSuite", type 1, four 32-bit
// numbers) that suite_version_record links into a program. Read from the
// running program's own loaded image, not from its file.
#include "system/system.h"

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>

namespace lmsystem {
namespace {

constexpr char kNoteName[] = "LmSuite";  // 8 bytes with its terminator
constexpr uint32_t kNoteType = 1;
constexpr uint32_t kVersionParts = 4;

size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

struct Found {
    bool done = false;
    uint32_t parts[kVersionParts] = {};
    bool found = false;
};

void ScanNotes(const unsigned char* p, size_t size, Found* out) {
    size_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= size) {
        Elf64_Nhdr h;
        memcpy(&h, p + at, sizeof h);
        size_t name_at = at + sizeof h;
        size_t desc_at = name_at + Align4(h.n_namesz);
        size_t next = desc_at + Align4(h.n_descsz);
        if (h.n_namesz > size || h.n_descsz > size || next > size || next <= at) return;
        if (h.n_type == kNoteType && h.n_namesz == sizeof kNoteName &&
            memcmp(p + name_at, kNoteName, sizeof kNoteName) == 0 &&
            h.n_descsz == kVersionParts * sizeof(uint32_t)) {
            memcpy(out->parts, p + desc_at, sizeof out->parts);
            out->found = true;
            return;
        }
        at = next;
    }
}

// The first object reported is the program itself.
int OnObject(dl_phdr_info* info, size_t, void* data) {
    auto* out = static_cast<Found*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum && !out->found; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        ScanNotes(reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz, out);
    }
    return 1;
}

}  // namespace

std::string ProductVersion() {
    Found found;
    dl_iterate_phdr(OnObject, &found);
    if (!found.found) return "";
    std::string text;
    for (uint32_t i = 0; i < kVersionParts; ++i) {
        if (i) text += '.';
        text += std::to_string(found.parts[i]);
    }
    return text;
}

}  // namespace lmsystem
