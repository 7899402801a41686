/*
 * Presents the simple-mixer elements of an ALSA card as a chain of parts that a caller can walk in
 * search of a level control. MakeTopology opens the card's mixer and gives it to a CardTopology;
 * from there the caller crosses from the device's connector to the card's and follows the outgoing
 * parts one element at a time. An element that has a volume can be activated as a level control,
 * which shares ownership of the mixer, so the topology may be dropped first.
 */
#include "alsa_topology.h"

#include <alsa/asoundlib.h>

#include <string>
#include <vector>

namespace audio::alsa {
namespace {

// Topology part 0 is the device's connector, 1 the card's connector, and 2
// onwards the mixer elements in the mixer's order.
constexpr int kDeviceConnector = 0;
constexpr int kCardConnector = 1;
constexpr int kFirstElement = 2;

// Owns the open mixer. The element pointers belong to the handle and die with it, so whoever keeps
// one must also keep the Mixer alive.
struct Mixer {
    snd_mixer_t* handle = nullptr;
    std::vector<snd_mixer_elem_t*> elements;
    ~Mixer() {
        if (handle) snd_mixer_close(handle);
    }
};

// Controls the capture volume where the element has one and the playback volume otherwise; the
// choice is made once, at construction. Channel 0 stands for the whole element, and other channels
// are refused.
class ElementLevel : public VolumeLevel {
public:
    ElementLevel(std::shared_ptr<Mixer> mixer, snd_mixer_elem_t* element)
        : mixer_(std::move(mixer)), element_(element), capture_(snd_mixer_selem_has_capture_volume(element)) {}

    int GetLevelRange(int channel, float* minDb, float* maxDb, float* stepDb) override {
        if (channel != 0) return kFail;
        // ALSA counts in hundredths of a decibel. The step assumes the raw values are spread
        // evenly: 0 to 3000 with raw values 0 to 3 gives 0 to 30 dB in steps of 10 dB. An empty
        // raw range gives step 0 instead of a division by zero.
        long minCdb = 0, maxCdb = 0, minRaw = 0, maxRaw = 0;
        const int r = capture_ ? snd_mixer_selem_get_capture_dB_range(element_, &minCdb, &maxCdb)
                               : snd_mixer_selem_get_playback_dB_range(element_, &minCdb, &maxCdb);
        if (r < 0) return kFail;
        if (capture_) {
            snd_mixer_selem_get_capture_volume_range(element_, &minRaw, &maxRaw);
        } else {
            snd_mixer_selem_get_playback_volume_range(element_, &minRaw, &maxRaw);
        }
        *minDb = minCdb / 100.0f;
        *maxDb = maxCdb / 100.0f;
        *stepDb = maxRaw > minRaw ? (*maxDb - *minDb) / static_cast<float>(maxRaw - minRaw) : 0.0f;
        return kOk;
    }
    int SetLevel(int channel, float db) override {
        if (channel != 0) return kFail;
        // Back to hundredths of a decibel, so 12.5 dB is passed as 1250, and applied to all
        // channels of the element at once.
        const long cdb = static_cast<long>(db * 100);
        const int r = capture_ ? snd_mixer_selem_set_capture_dB_all(element_, cdb, 0)
                               : snd_mixer_selem_set_playback_dB_all(element_, cdb, 0);
        return r < 0 ? kFail : kOk;
    }

private:
    std::shared_ptr<Mixer> mixer_;
    snd_mixer_elem_t* element_;
    bool capture_;
};

// A null mixer means a device without a card: then part 0 is the one valid part, and it has no
// connection to follow.
class CardTopology : public Topology {
public:
    explicit CardTopology(std::shared_ptr<Mixer> mixer) : mixer_(std::move(mixer)) {}

    int GetConnector(int index, int* part) override {
        if (index != 0) return kNotFound;
        *part = kDeviceConnector;
        return kOk;
    }
    int GetPartType(int part, PartType* type) override {
        if (!valid(part)) return kNotFound;
        *type = part < kFirstElement ? PartType::kConnector : PartType::kSubunit;
        return kOk;
    }
    int GetName(int part, std::string* name) override {
        if (!valid(part)) return kNotFound;
        if (part == kDeviceConnector) {
            *name = "capture";
        } else if (part == kCardConnector) {
            *name = "card";
        } else {
            *name = snd_mixer_selem_get_name(element(part));
        }
        return kOk;
    }
    int GetDataFlow(int connector, int* flow) override {
        if (!isConnector(connector)) return kNotFound;
        *flow = connector == kDeviceConnector ? kDataFlowOut : kDataFlowIn;
        return kOk;
    }
    int IsConnected(int connector, bool* connected) override {
        if (!isConnector(connector)) return kNotFound;
        *connected = mixer_ != nullptr;
        return kOk;
    }
    int GetConnectorType(int connector, ConnectorType* type) override {
        if (!isConnector(connector)) return kNotFound;
        *type = mixer_ ? ConnectorType::kPhysicalInternal : ConnectorType::kSoftwareIo;
        return kOk;
    }
    int GetConnectedTo(int connector, int* part) override {
        if (!isConnector(connector) || !mixer_) return kNotFound;
        *part = connector == kDeviceConnector ? kCardConnector : kDeviceConnector;
        return kOk;
    }
    // With three elements the parts are 0 to 4, and the walk goes 1, 2, 3, 4 and ends in an empty
    // list. The device connector also yields an empty list, since the way on from it is
    // GetConnectedTo.
    int EnumPartsOutgoing(int part, std::vector<int>* parts) override {
        if (!valid(part)) return kNotFound;
        parts->clear();
        if (part >= kCardConnector && part + 1 < count()) parts->push_back(part + 1);
        return kOk;
    }
    int ActivateVolumeLevel(int part, std::unique_ptr<VolumeLevel>* level) override {
        if (!valid(part) || part < kFirstElement) return kNotFound;
        snd_mixer_elem_t* e = element(part);
        if (!snd_mixer_selem_has_capture_volume(e) && !snd_mixer_selem_has_playback_volume(e)) return kNotFound;
        *level = std::make_unique<ElementLevel>(mixer_, e);
        return kOk;
    }

private:
    // Without a mixer the count is 1, so valid() refuses every part from 1 up and element() is not
    // reached with a null mixer_.
    int count() const { return mixer_ ? kFirstElement + static_cast<int>(mixer_->elements.size()) : 1; }
    bool valid(int part) const { return part >= 0 && part < count(); }
    bool isConnector(int part) const { return valid(part) && part < kFirstElement; }
    // The part must already be known to be a valid element, because the index is not checked here.
    snd_mixer_elem_t* element(int part) const { return mixer_->elements[part - kFirstElement]; }

    std::shared_ptr<Mixer> mixer_;
};

std::shared_ptr<Mixer> OpenMixer(int card) {
    auto mixer = std::make_shared<Mixer>();
    const std::string name = "hw:" + std::to_string(card);
    if (snd_mixer_open(&mixer->handle, 0) < 0) return nullptr;
    if (snd_mixer_attach(mixer->handle, name.c_str()) < 0 || snd_mixer_selem_register(mixer->handle, nullptr, nullptr) < 0 ||
        snd_mixer_load(mixer->handle) < 0) {
        // Dropping the last reference closes the handle through ~Mixer.
        return nullptr;
    }
    for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer->handle); e; e = snd_mixer_elem_next(e)) {
        // Inactive elements are left out, so part numbers count active elements and may differ
        // from positions in ALSA's own list.
        if (snd_mixer_selem_is_active(e)) mixer->elements.push_back(e);
    }
    return mixer;
}

}  // namespace

std::unique_ptr<Topology> MakeTopology(int card) {
    if (card < 0) return std::make_unique<CardTopology>(nullptr);
    std::shared_ptr<Mixer> mixer = OpenMixer(card);
    if (!mixer) return nullptr;
    return std::make_unique<CardTopology>(std::move(mixer));
}

}  // namespace audio::alsa
