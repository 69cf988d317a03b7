// The camera, focuser, filter wheel and cover records of the devices section. Each kind is a
// closed set of variants chosen by the record's "driver" text (tagged_record.hpp); the tag is
// not stored, the alternative held is the tag. The capture program drives these devices; the
// agent only checks the records.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "common/record.hpp"

namespace tarvek::station {

// ---------------------------------------------------------------- cameras

struct ZwoAsi {
  std::filesystem::path library;  // the maker's SDK library
  std::string serial;             // serial number of the camera to use

  friend bool operator==(const ZwoAsi&, const ZwoAsi&) = default;

  static constexpr std::string_view record_name = "struct variant CameraConfig::ZwoAsi";
  // Ties each JSON key to the member it fills. A new member needs an entry here too, or no key can
  // set it.
  static auto record_fields() {
    using R = ZwoAsi;
    return std::tuple{json::req("library", &R::library), json::req("serial", &R::serial)};
  }
};

// Differs from the other camera variant in its key for the camera, "id" instead of "serial", and
// in having a read mode.
struct Qhy {
  std::filesystem::path library;
  std::string id;  // id of the camera to use
  // The one camera setting that may be left out; it is then 0.
  std::uint32_t read_mode = 0;

  friend bool operator==(const Qhy&, const Qhy&) = default;

  static constexpr std::string_view record_name = "struct variant CameraConfig::Qhy";
  static auto record_fields() {
    using R = Qhy;
    return std::tuple{json::req("library", &R::library), json::req("id", &R::id),
                      json::def("read_mode", &R::read_mode)};
  }
};

// One camera of either make; the devices section uses this type for both the main and the guide
// camera. A default-constructed value holds an empty ZwoAsi, the first alternative, so it does not
// mean "no camera"; absence is expressed by the optional around it.
struct CameraConfig {
  using Variant = std::variant<ZwoAsi, Qhy>;
  Variant driver;

  // Variants compare the alternative held first and its fields second, so records of different
  // makes are never equal.
  friend bool operator==(const CameraConfig&, const CameraConfig&) = default;

  static constexpr std::string_view record_name = "internally tagged enum CameraConfig";
  // The tag sits in the same JSON object as the variant's own fields, so no variant can use
  // "driver" as a field key.
  static constexpr std::string_view tag_key = "driver";
  // Listed in the order of the alternatives in Variant: "zwo-asi" at 0 with ZwoAsi, "qhy" at 1
  // with Qhy. Add or move entries in both lists together.
  static constexpr std::array<std::string_view, 2> tags = {"zwo-asi", "qhy"};
};

// ---------------------------------------------------------------- focusers
// Positions are in the focuser's own units; nothing relates them to each other here.

struct ZwoEaf {
  std::filesystem::path library;
  // Signed, so positions below zero can be expressed.
  std::int32_t minimum = 0;
  std::int32_t maximum = 0;
  std::int32_t maximum_move = 0;  // largest single move

  friend bool operator==(const ZwoEaf&, const ZwoEaf&) = default;

  static constexpr std::string_view record_name = "struct variant FocuserConfig::ZwoEaf";
  static auto record_fields() {
    using R = ZwoEaf;
    // All four keys are required: the zeros above are only starting values and do not stand in for
    // a missing limit.
    return std::tuple{json::req("library", &R::library), json::req("minimum", &R::minimum),
                      json::req("maximum", &R::maximum), json::req("maximum_move", &R::maximum_move)};
  }
};

// Unlike the other two focusers, this one names no library; it is described by its port, the USB
// serial number behind that port and a model code.
struct IoptronIaf {
  std::string port;        // serial port name ("COM3")
  std::string usb_serial;  // USB serial number of that port's device
  // Eight bits unsigned, so the type holds 0 to 255.
  std::uint8_t model_code = 0;
  std::int32_t minimum = 0;
  std::int32_t maximum = 0;
  std::int32_t maximum_move = 0;

  friend bool operator==(const IoptronIaf&, const IoptronIaf&) = default;

  static constexpr std::string_view record_name = "struct variant FocuserConfig::IoptronIaf";
  static auto record_fields() {
    using R = IoptronIaf;
    return std::tuple{json::req("port", &R::port),       json::req("usb_serial", &R::usb_serial),
                      json::req("model_code", &R::model_code), json::req("minimum", &R::minimum),
                      json::req("maximum", &R::maximum), json::req("maximum_move", &R::maximum_move)};
  }
};

// Has the same fields as ZwoEaf but stays a type of its own, so the variant can tell the two makes
// apart even when all values agree.
struct AstroasisOasis {
  std::filesystem::path library;
  std::int32_t minimum = 0;
  std::int32_t maximum = 0;
  std::int32_t maximum_move = 0;

  friend bool operator==(const AstroasisOasis&, const AstroasisOasis&) = default;

  static constexpr std::string_view record_name = "struct variant FocuserConfig::AstroasisOasis";
  static auto record_fields() {
    using R = AstroasisOasis;
    return std::tuple{json::req("library", &R::library), json::req("minimum", &R::minimum),
                      json::req("maximum", &R::maximum), json::req("maximum_move", &R::maximum_move)};
  }
};

// The tag is what separates the alternatives: ZwoEaf and AstroasisOasis have identical keys, so
// the make could not be worked out from the fields.
struct FocuserConfig {
  using Variant = std::variant<ZwoEaf, IoptronIaf, AstroasisOasis>;
  Variant driver;

  friend bool operator==(const FocuserConfig&, const FocuserConfig&) = default;

  static constexpr std::string_view record_name = "internally tagged enum FocuserConfig";
  static constexpr std::string_view tag_key = "driver";
  // Same order as Variant, three entries for three alternatives; swapping the first and last would
  // still compile.
  static constexpr std::array<std::string_view, 3> tags = {"zwo-eaf", "ioptron-iaf", "astroasis-oasis"};
};

// ---------------------------------------------------------------- filter wheels

struct ZwoEfw {
  std::filesystem::path library;
  // Order carries meaning: the same names in another order make a different, unequal record. No
  // separate count is stored, so the list's length is the number of filters.
  std::vector<std::string> names;  // the filters, in wheel order

  friend bool operator==(const ZwoEfw&, const ZwoEfw&) = default;

  static constexpr std::string_view record_name = "struct variant WheelConfig::ZwoEfw";
  static auto record_fields() {
    using R = ZwoEfw;
    return std::tuple{json::req("library", &R::library), json::req("names", &R::names)};
  }
};

// Carries neither library nor port nor serial number, only the filter names in wheel order.
struct QhyCfw {
  std::vector<std::string> names;

  friend bool operator==(const QhyCfw&, const QhyCfw&) = default;

  static constexpr std::string_view record_name = "struct variant WheelConfig::QhyCfw";
  static auto record_fields() { return std::tuple{json::req("names", &QhyCfw::names)}; }
};

// As with the cameras, a default-constructed value already holds the first alternative, a ZwoEfw
// with no names.
struct WheelConfig {
  using Variant = std::variant<ZwoEfw, QhyCfw>;
  Variant driver;

  friend bool operator==(const WheelConfig&, const WheelConfig&) = default;

  static constexpr std::string_view record_name = "internally tagged enum WheelConfig";
  static constexpr std::string_view tag_key = "driver";
  static constexpr std::array<std::string_view, 2> tags = {"zwo-efw", "qhy-cfw"};
};

// ---------------------------------------------------------------- covers

struct GeminiFlatpanel {
  std::string port;           // serial port name ("COM3")
  // A floating-point value, so fractions such as 12.5 are possible; the defaulted comparison below
  // is exact, without tolerance.
  double motion_seconds = 0;  // how long one motion of the cover takes

  friend bool operator==(const GeminiFlatpanel&, const GeminiFlatpanel&) = default;

  static constexpr std::string_view record_name = "struct variant CoverConfig::GeminiFlatpanel";
  static auto record_fields() {
    using R = GeminiFlatpanel;
    return std::tuple{json::req("port", &R::port), json::req("motion_seconds", &R::motion_seconds)};
  }
};

// Field for field the same as GeminiFlatpanel; only the type, and so the tag, tells which cover is
// meant.
struct WandererCoverV4 {
  std::string port;
  double motion_seconds = 0;

  friend bool operator==(const WandererCoverV4&, const WandererCoverV4&) = default;

  static constexpr std::string_view record_name = "struct variant CoverConfig::WandererCoverV4";
  static auto record_fields() {
    using R = WandererCoverV4;
    return std::tuple{json::req("port", &R::port), json::req("motion_seconds", &R::motion_seconds)};
  }
};

struct CoverConfig {
  using Variant = std::variant<GeminiFlatpanel, WandererCoverV4>;
  Variant driver;

  friend bool operator==(const CoverConfig&, const CoverConfig&) = default;

  static constexpr std::string_view record_name = "internally tagged enum CoverConfig";
  static constexpr std::string_view tag_key = "driver";
  // Position 0 belongs to GeminiFlatpanel and position 1 to WandererCoverV4, as in Variant.
  static constexpr std::array<std::string_view, 2> tags = {"gemini-flatpanel", "wanderer-cover-v4"};
};

}  // namespace tarvek::station

// Declared here, beside the type, because a specialisation must be seen before the first use that
// would instantiate the general template. CameraConfig has no record_fields of its own to read by;
// only its alternatives do.
template <>
struct tarvek::json::Reader<tarvek::station::CameraConfig> {
  // Defined in the source file, which keeps tagged_record.hpp out of everything that includes this
  // header.
  static Result<tarvek::station::CameraConfig> read(const Ctx& c, const Node& n);
};
template <>
struct tarvek::json::Reader<tarvek::station::FocuserConfig> {
  static Result<tarvek::station::FocuserConfig> read(const Ctx& c, const Node& n);
};
template <>
struct tarvek::json::Reader<tarvek::station::WheelConfig> {
  static Result<tarvek::station::WheelConfig> read(const Ctx& c, const Node& n);
};
// A further kind of device record needs the same pair: a specialisation here and its definition in
// the source file.
template <>
struct tarvek::json::Reader<tarvek::station::CoverConfig> {
  static Result<tarvek::station::CoverConfig> read(const Ctx& c, const Node& n);
};
