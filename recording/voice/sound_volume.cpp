/*
 * Sets the default microphone and speakers to a requested level through two separate passes. The
 * first drives one reopened EndpointVolume object through capture, then the boost search, then
 * render; the second calls SetEndpointVolume for each device with interfaces of its own. A failed
 * step does not stop the later ones: the results are collected and combined at the end. The device
 * left open by the capture SetVolume is the one the boost search starts from, so that order
 * matters.
 */
#include "sound_volume.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "record_log.h"

namespace sonrex {
namespace {

// A scripted or broken topology could lead round in a circle.
constexpr int kMaxTopologySteps = 256;

// Compared with the whole lower-cased name, so entries here must be lower case; "Mic Boost"
// matches, "Mic Boost Level" does not.
const char* const kBoostNames[] = {"麦克风加强", "microphone boost", "mic boost"};

std::string Lower(std::string text) {
    // std::tolower is undefined for negative values, which the bytes of UTF-8 names can be where
    // char is signed, hence the unsigned cast.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool IsBoostName(const std::string& name) {
    const std::string lower = Lower(name);
    return std::any_of(std::begin(kBoostNames), std::end(kBoostNames), [&](const char* n) { return lower == n; });
}

}  // namespace

// 50 gives 0.5; 150 is clamped first and gives 1.0.
float LevelOf(int percent) { return static_cast<float>(std::clamp(percent, 0, 100) / 100.0); }

// Each failure returns with volume null, which is the state Unmute and SetVolume test for. Expects
// the pointers to be empty, so callers close first.
void EndpointVolume::Open(audio::Flow flow) {
    if (audio::CreateEnumerator(&enumerator) != audio::kOk) return;
    if (enumerator->GetDefaultEndpoint(flow, &device) != audio::kOk) return;
    if (device->ActivateVolume(&volume) != audio::kOk) volume.reset();
}

// Releases in reverse order of creation. The boost control is not touched, so it has to be reset
// separately.
void EndpointVolume::Close() {
    volume.reset();
    device.reset();
    enumerator.reset();
}

void EndpointVolume::Reopen(audio::Flow flow) {
    if (enumerator || device || volume) Close();
    Open(flow);
}

void EndpointVolume::Unmute() {
    if (volume) volume->SetMute(false);
}

bool EndpointVolume::SetVolume(audio::Flow flow, int percent) {
    Reopen(flow);
    return volume && volume->SetMasterVolumeLevelScalar(LevelOf(percent)) == audio::kOk;
}

// Alternates between two moves: crossing from a connector to the part it is connected to, and
// stepping along outgoing parts until the next connector. Where a part has several outgoing parts,
// only the first is followed.
bool FindMicrophoneBoost(EndpointVolume* object, audio::Endpoint* device) {
    if (!device) return false;
    std::unique_ptr<audio::Topology> topology;
    if (device->ActivateTopology(&topology) != audio::kOk) return false;
    int connector = -1, flow = -1;
    if (topology->GetConnector(0, &connector) != audio::kOk) return false;
    if (topology->GetDataFlow(connector, &flow) != audio::kOk || flow != audio::kDataFlowOut) return false;

    int steps = 0;
    while (++steps < kMaxTopologySteps) {
        bool connected = false;
        if (topology->IsConnected(connector, &connected) != audio::kOk) return false;
        if (!connected) {
            audio::ConnectorType type;
            if (topology->GetConnectorType(connector, &type) != audio::kOk) return false;
            return type == audio::ConnectorType::kSoftwareIo;
        }
        int part = -1;
        if (topology->GetConnectedTo(connector, &part) != audio::kOk) return false;
        bool nextConnector = false;
        while (!nextConnector) {
            // Both loops advance the same counter, so a circle among parts ends the walk just as
            // one among connectors does.
            if (++steps >= kMaxTopologySteps) return false;
            std::vector<int> outgoing;
            if (topology->EnumPartsOutgoing(part, &outgoing) != audio::kOk || outgoing.empty()) return false;
            const int next = outgoing.front();
            audio::PartType type;
            std::string name;
            if (topology->GetPartType(next, &type) != audio::kOk) return false;
            if (topology->GetName(next, &name) != audio::kOk) return false;
            // Checked before the part type, so a match ends the walk whatever kind of part carries
            // the name.
            if (IsBoostName(name)) {
                std::unique_ptr<audio::VolumeLevel> level;
                const int r = topology->ActivateVolumeLevel(next, &level);
                if (r != audio::kOk) return false;
                float minDb = 0, maxDb = 0, stepDb = 0;
                // Without its range the control is left as it is.
                if (level->GetLevelRange(0, &minDb, &maxDb, &stepDb) == audio::kOk) {
                    object->boost = std::move(level);
                    object->boostMinDb = minDb;
                    object->boostMaxDb = maxDb;
                    object->boostStepDb = stepDb;
                }
                return true;
            }
            // Hands the connector back to the outer loop, which crosses its connection or ends
            // there if it has none.
            if (type == audio::PartType::kConnector) {
                connector = next;
                nextConnector = true;
            } else {
                part = next;
            }
        }
    }
    return false;
}

bool SetEndpointVolume(float level, audio::Flow flow) {
    std::unique_ptr<audio::Enumerator> enumerator;
    std::unique_ptr<audio::Endpoint> device;
    std::unique_ptr<audio::EndpointVolume> volume;
    if (audio::CreateEnumerator(&enumerator) != audio::kOk) return false;
    if (enumerator->GetDefaultEndpoint(flow, &device) != audio::kOk) return false;
    if (device->ActivateVolume(&volume) != audio::kOk) return false;
    bool muted = false;
    if (volume->GetMute(&muted) != audio::kOk) return false;
    if (muted && volume->SetMute(false) != audio::kOk) return false;
    float current = 0;
    if (volume->GetMasterVolumeLevelScalar(&current) != audio::kOk) return false;
    return volume->SetMasterVolumeLevelScalar(level) == audio::kOk;
}

bool OpenSoundVolumeImpl(int percent) {
    EndpointVolume object(audio::Flow::kCapture);
    object.Reopen(audio::Flow::kCapture);
    object.Unmute();
    const bool r1 = object.SetVolume(audio::Flow::kCapture, percent);
    const bool r2 = FindMicrophoneBoost(&object, object.device.get());
    if (object.boost) {
        // One step below the top: a range of 0 to 30 dB in steps of 10 gives 20. With an empty
        // range the maximum itself is used.
        const float level = object.boostMaxDb > object.boostMinDb ? object.boostMaxDb - object.boostStepDb
                                                                  : object.boostMaxDb;
        object.boost->SetLevel(0, level);
        object.boost.reset();
    }
    object.Reopen(audio::Flow::kCapture);
    object.Unmute();
    object.Close();
    object.Open(audio::Flow::kRender);
    object.Unmute();
    const bool r3 = object.SetVolume(audio::Flow::kRender, percent);
    object.Reopen(audio::Flow::kRender);
    object.Unmute();
    object.Close();
    const bool ok = r1 && r2 && r3;

    const float level = LevelOf(percent);
    const bool r4 = SetEndpointVolume(level, audio::Flow::kCapture);
    const bool r5 = SetEndpointVolume(level, audio::Flow::kRender);
    // A failure in this second pass logs both messages; one confined to the first pass logs only
    // the general one below.
    if (!r4 || !r5) WriteRecordLog("Open OpenSound failed");
    const bool result = ok && r4 && r5;
    if (!result) WriteRecordLog("OpenSound failed");
    return result;
}

}  // namespace sonrex
