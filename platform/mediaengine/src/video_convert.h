#pragma once
// I420 pictures to BGRA rows for the views, with libswscale.
#include <cstdint>
#include <vector>

struct SwsContext;

namespace orvex::engine {

class BgraConverter {
public:
    BgraConverter() = default;
    ~BgraConverter();
    BgraConverter(const BgraConverter&) = delete;
    BgraConverter& operator=(const BgraConverter&) = delete;

    // planes/strides: Y, U, V. The result stays valid until the next call.
    bool convert(const uint8_t* const planes[3], const int strides[3], int width, int height);
    const uint8_t* data() const { return bgra_.data(); }
    int stride() const { return stride_; }

private:
    SwsContext* context_ = nullptr;
    std::vector<uint8_t> bgra_;
    int stride_ = 0;
};

}  // namespace orvex::engine
