// Build identity of orvexrtc. The exported entry points live with the engine
// layer; until then the library only carries its layers.
namespace orvex::rtc {

const char* library_build_version() { return "1.0.0"; }

}  // namespace orvex::rtc
