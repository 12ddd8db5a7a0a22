/*
 * Describes each RGB controller family in compile-time tables and offers the helpers that read
 * them. family_row turns a ControllerKind into its row by plain indexing, and
 * controller_kind_name, family_info and family_modes all go through it, so the table order must
 * match the enum. FamilyController keeps a pointer to its row and answers identity, zone and mode
 * questions from there. A snapshot starts with the family's tag byte, and snapshot_payload checks
 * that byte before a restore goes on.
 */
#include "modules/led/rgb.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

namespace velmora::led {
namespace {

// One effect mode as a family accepts it: the inclusive range of colour counts and which
// parameters go with it. {"color-shift", 2, 8, true, true, false} takes two to eight colours, a
// speed and a brightness, but no direction; 0, 0 means the mode takes no colour at all.
struct ModeRow {
  std::string_view id;
  std::uint8_t colors_min;
  std::uint8_t colors_max;
  bool speed;
  bool brightness;
  bool direction;
};

// family_modes returns the rows in the order written, here and in the tables below, so moving a
// row changes the order in which callers list the modes.
constexpr ModeRow kEneGpuModes[] = {
    {"off", 0, 0, false, false, false},     {"direct", 1, 1, false, false, false},
    {"static", 1, 1, false, false, false},  {"breathing", 1, 1, true, false, false},
    {"flashing", 1, 1, true, false, false}, {"spectrum-cycle", 0, 0, true, false, false},
    {"rainbow", 0, 0, true, false, true},   {"chase-fade", 1, 1, true, false, true},
    {"chase", 1, 1, true, false, true},     {"random-flicker", 0, 0, true, false, false},
};
// The ids repeat those of kEneGpuModes, but breathing, flashing and spectrum-cycle take no speed
// here. An id alone does not tell which parameters a mode has; the family's own row does.
constexpr ModeRow kAuraGpuDirectModes[] = {
    {"off", 0, 0, false, false, false},      {"direct", 1, 1, false, false, false},
    {"static", 1, 1, false, false, false},   {"breathing", 1, 1, false, false, false},
    {"flashing", 1, 1, false, false, false}, {"spectrum-cycle", 0, 0, false, false, false},
};
constexpr ModeRow kMsiGpuModes[] = {
    {"off", 0, 0, false, false, false},     {"static", 1, 3, false, true, false},
    {"rainbow", 0, 0, true, true, false},   {"raindrop", 1, 3, true, true, false},
    {"magic", 0, 0, true, true, false},     {"patrolling", 1, 3, true, true, false},
    {"streaming", 0, 0, true, true, false}, {"lightning", 0, 0, true, true, false},
    {"wave", 1, 3, true, true, false},      {"meteor", 1, 3, true, true, false},
    {"stack", 1, 3, true, true, false},     {"rhythm", 1, 3, true, true, false},
    {"flowing", 1, 3, true, true, false},   {"whirling", 1, 3, true, true, false},
    {"twisting", 1, 3, true, true, false},  {"laminating", 1, 3, true, true, false},
    {"fade-in", 1, 3, true, true, false},   {"breathing", 1, 3, true, true, false},
    {"flashing", 1, 3, true, true, false},  {"double-flashing", 1, 3, true, true, false},
};
constexpr ModeRow kMsiGpuV2Modes[] = {
    {"off", 0, 0, false, false, false},       {"static", 1, 1, false, true, false},
    {"rainbow-wave", 0, 0, true, true, true}, {"magic", 0, 0, true, true, false},
    {"color-cycle", 1, 3, true, true, false}, {"patrolling", 1, 3, true, true, false},
    {"streaming", 0, 0, true, true, false},   {"lightning", 0, 0, true, true, false},
    {"wave", 1, 3, true, true, true},         {"meteor", 1, 3, true, true, false},
    {"flowing", 1, 3, true, true, false},     {"whirling", 1, 3, true, true, false},
    {"fade-in", 1, 2, true, true, false},     {"breathing", 1, 2, true, true, false},
    {"flashing", 1, 3, true, true, false},    {"double-flashing", 1, 3, true, true, false},
};
// There is no "off" row here, nor in kGigabyteFusion2GpuModes, kGalaxV1Modes and kColorfulModes,
// so a caller cannot count on finding that id in every mode list.
constexpr ModeRow kGigabyteFusionGpuModes[] = {
    {"static", 1, 1, false, true, false},     {"breathing", 1, 1, true, true, false},
    {"flashing", 1, 1, true, true, false},    {"double-flashing", 1, 1, true, true, false},
    {"color-cycle", 0, 0, true, true, false}, {"spectrum-cycle", 0, 0, true, true, false},
};
// The colour range can also demand a minimum above one: tricolor takes exactly three colours and
// color-shift at least two.
constexpr ModeRow kGigabyteFusion2GpuModes[] = {
    {"static", 1, 1, false, true, false},
    {"breathing", 1, 1, true, true, false},
    {"color-cycle", 0, 0, true, true, false},
    {"flashing", 1, 1, true, true, false},
    {"double-flashing", 1, 1, true, true, false},
    {"gradient", 1, 1, true, true, false},
    {"wave", 1, 1, true, true, false},
    {"color-shift", 2, 8, true, true, false},
    {"tricolor", 3, 3, true, true, false},
};
// The direct mode takes a brightness here, unlike the direct rows of the other families.
constexpr ModeRow kGigabyteFusion2BlackwellModes[] = {
    {"off", 0, 0, false, false, false},       {"direct", 1, 1, false, true, false},
    {"static", 1, 1, false, true, false},     {"breathing", 1, 1, true, true, false},
    {"flashing", 1, 1, true, true, false},    {"double-flashing", 1, 1, true, true, false},
    {"color-cycle", 0, 0, true, true, false},
};
constexpr ModeRow kEvgaGpuV1Modes[] = {
    {"off", 0, 0, false, false, false},
    {"static", 1, 1, false, false, false},
    {"rainbow", 0, 0, false, false, false},
    {"breathing", 1, 1, false, false, false},
};
constexpr ModeRow kEvgaGpuV2Modes[] = {
    {"off", 0, 0, false, false, false},           {"static", 1, 1, false, true, false},
    {"spectrum-cycle", 0, 0, false, true, false}, {"breathing", 1, 2, true, true, false},
    {"flashing", 1, 2, true, true, false},
};
// color-cycle needs two to seven colours here, while it takes one to three in kMsiGpuV2Modes and
// none in the Gigabyte and PNY tables that list it.
constexpr ModeRow kEvgaGpuV3Modes[] = {
    {"off", 0, 0, false, false, false},       {"static", 1, 1, false, true, false},
    {"breathing", 1, 2, true, true, false},   {"spectrum-cycle", 0, 0, true, true, false},
    {"color-cycle", 2, 7, true, true, false}, {"rainbow-wave", 0, 0, true, true, false},
    {"wave", 1, 1, true, true, false},        {"star", 0, 0, true, true, false},
    {"color-stack", 2, 7, true, true, true},
};
constexpr ModeRow kEvgaGp102Modes[] = {
    {"off", 0, 0, false, false, false},
    {"direct", 1, 1, false, false, false},
};
constexpr ModeRow kPnyGpuModes[] = {
    {"off", 0, 0, false, false, false},
    {"static", 1, 1, false, true, false},
    {"color-cycle", 0, 0, true, false, false},
    {"strobe", 1, 1, true, true, false},
};
constexpr ModeRow kPnyLovelaceModes[] = {
    {"off", 0, 0, false, false, false},       {"static", 1, 1, false, false, false},
    {"color-cycle", 0, 0, true, true, false}, {"breathing", 1, 1, true, false, false},
    {"wave", 0, 0, true, true, false},        {"flashing", 1, 1, true, true, false},
};
constexpr ModeRow kPnyArgbEpicXModes[] = {
    {"off", 0, 0, false, false, false},          {"direct", 1, 1, false, false, false},
    {"spectrum-cycle", 0, 0, true, true, false}, {"neon", 0, 0, true, true, false},
    {"infinity", 0, 0, true, true, false},       {"streamer", 0, 0, true, true, false},
    {"rainbow-wave", 0, 0, true, true, false},
};
constexpr ModeRow kGalaxV1Modes[] = {
    {"static", 1, 1, false, false, false},
    {"breathing", 1, 1, false, false, false},
    {"rainbow", 0, 0, false, false, false},
    {"cycle-breathing", 0, 0, false, false, false},
};
// static declares a speed as well as a brightness here, which no other family's static row does,
// so an effect form that carries brightness alone does not fit it.
constexpr ModeRow kGalaxV2Modes[] = {
    {"off", 0, 0, false, false, false},           {"static", 1, 1, true, true, false},
    {"breathing", 1, 1, true, true, false},       {"rainbow", 0, 0, true, true, false},
    {"external-sync", 0, 0, false, false, false},
};
constexpr ModeRow kColorfulModes[] = {
    {"direct", 1, 1, false, false, false},
};

// Joins a family's public identity to its diagnostic name and its modes. info.id can be shared, as
// "evga" is by four kinds, so kind_name is the field that leads back to a single kind. The span
// points at one of the static arrays above and copies nothing.
struct FamilyRow {
  FamilyInfo info;
  std::string_view kind_name;
  std::span<const ModeRow> modes;
};

// In the order of ControllerKind: family_info indexes it by the kind's value.
constexpr FamilyRow kFamilies[] = {
    {{ControllerKind::EneGpu, "asus-ene", "ENE-6K5xx", 1, "exact", 0xe0}, "EneGpu", kEneGpuModes},
    {{ControllerKind::AuraGpuDirect, "asus-aura", "ENE/ITE (Aura direct)", 1, "exact", 0xa0},
     "AuraGpuDirect",
     kAuraGpuDirectModes},
    {{ControllerKind::MsiGpu, "msi", "MSI-GPU (v1)", 1, "exact", 0x33}, "MsiGpu", kMsiGpuModes},
    {{ControllerKind::MsiGpuV2, "msi", "MSI-ITE9 (v2)", 1, "off", 0x33},
     "MsiGpuV2",
     kMsiGpuV2Modes},
    {{ControllerKind::GigabyteFusionGpu, "gigabyte-fusion", "Gigabyte Fusion v1", 1, "off", 0x71},
     "GigabyteFusionGpu",
     kGigabyteFusionGpuModes},
    {{ControllerKind::GigabyteFusion2Gpu, "gigabyte-fusion", "Gigabyte Fusion 2", 5, "off", 0x72},
     "GigabyteFusion2Gpu",
     kGigabyteFusion2GpuModes},
    {{ControllerKind::GigabyteFusion2Blackwell, "gigabyte-fusion", "Gigabyte Fusion 2 Blackwell", 6,
      "off", 0x75},
     "GigabyteFusion2Blackwell",
     kGigabyteFusion2BlackwellModes},
    {{ControllerKind::EvgaGpuV1, "evga", "EVGA Pascal", 1, "exact", 0xe1},
     "EvgaGpuV1",
     kEvgaGpuV1Modes},
    {{ControllerKind::EvgaGpuV2, "evga", "EVGA Turing", 1, "exact", 0xe2},
     "EvgaGpuV2",
     kEvgaGpuV2Modes},
    {{ControllerKind::EvgaGpuV3, "evga", "EVGA Ampere", 1, "off", 0xe3},
     "EvgaGpuV3",
     kEvgaGpuV3Modes},
    {{ControllerKind::EvgaGp102, "evga", "EVGA GP102", 1, "off", 0xe4},
     "EvgaGp102",
     kEvgaGp102Modes},
    {{ControllerKind::PnyGpu, "pny", "PNY/Palit Turing-Ada", 1, "off", 0x9e},
     "PnyGpu",
     kPnyGpuModes},
    {{ControllerKind::PnyLovelace, "pny", "PNY Lovelace", 3, "off", 0x60},
     "PnyLovelace",
     kPnyLovelaceModes},
    {{ControllerKind::PnyArgbEpicX, "pny", "PNY ARGB Epic-X", 3, "off", 0x5e},
     "PnyArgbEpicX",
     kPnyArgbEpicXModes},
    {{ControllerKind::GalaxV1, "galax", "Galax/KFA2 v1", 1, "exact", 0x23},
     "GalaxV1",
     kGalaxV1Modes},
    {{ControllerKind::GalaxV2, "galax", "Galax/KFA2 v2", 1, "exact", 0x51},
     "GalaxV2",
     kGalaxV2Modes},
    {{ControllerKind::Colorful, "colorful", "Colorful iGame", 1, "off", 0x61},
     "Colorful",
     kColorfulModes},
};
// A row added without raising kControllerKindCount, or the reverse, stops the build here.
static_assert(std::size(kFamilies) == kControllerKindCount);

// Compares each row's kind with its position. The count check alone would still pass with GalaxV1
// and GalaxV2 swapped, and family_row would then hand out the wrong modes and tag for both.
constexpr bool families_in_kind_order() {
  for (std::size_t i = 0; i < std::size(kFamilies); ++i) {
    if (static_cast<std::size_t>(kFamilies[i].info.kind) != i) return false;
  }
  return true;
}
// Evaluated by the compiler, so a misplaced row is a build error and costs nothing at run time.
static_assert(families_in_kind_order());

// Values 0 to 16 select their row; 17 and above end the process. The reference points into a
// static table and stays valid for the life of the program, which lets FamilyController keep its
// address.
const FamilyRow& family_row(ControllerKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // An out-of-range kind is a cast from unchecked input: a programming fault, never data.
  if (index >= std::size(kFamilies)) std::abort();
  return kFamilies[index];
}

}  // namespace

std::string_view controller_kind_name(ControllerKind kind) { return family_row(kind).kind_name; }

// Searches kind_name for an exact, case-sensitive match: "EvgaGpuV3" gives the kind with value 9,
// while "evga" gives nothing because family ids are not looked at. An unknown name yields an empty
// optional and never reaches the abort in family_row.
std::optional<ControllerKind> controller_kind_from_name(std::string_view name) {
  for (const auto& row : kFamilies) {
    if (row.kind_name == name) return row.info.kind;
  }
  return std::nullopt;
}

// word_start is set at the beginning and after each hyphen, and the next other character is raised
// and clears it, so "fade-in" becomes "Fade In". Every input character yields one output
// character, so the reserved size is exact.
std::string mode_label(std::string_view id) {
  std::string label;
  label.reserve(id.size());
  bool word_start = true;
  for (char c : id) {
    if (c == '-') {
      label.push_back(' ');
      word_start = true;
      continue;
    }
    // std::toupper is undefined for negative values other than EOF, and char may be signed, hence
    // the cast to unsigned char first. Characters inside a word are copied as they are, so
    // existing capitals survive.
    label.push_back(word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                               : c);
    word_start = false;
  }
  return label;
}

std::string_view effect_form_name(EffectForm form) {
  switch (form) {
    // Both ways share one name, so the text tells that a direction is carried but not which one.
    case EffectForm::speed_brightness_left:
    case EffectForm::speed_brightness_right:
      return "speed+brightness+direction";
    case EffectForm::none:
      return "none";
    case EffectForm::speed:
      return "speed";
    case EffectForm::brightness:
      return "brightness";
    case EffectForm::direction:
      return "direction";
    case EffectForm::speed_brightness:
      return "speed+brightness";
    case EffectForm::speed_direction:
      return "speed+direction";
    case EffectForm::brightness_direction:
      return "brightness+direction";
  }
  // Reached only by a number cast to EffectForm that matches no enumerator, such as 9. The switch
  // has no default, so a compiler that warns about unhandled enumerators can point out a new form.
  return "none";
}

// True for forms 0, 1, 3, 6 and 7. A form added to the enum counts as having no speed until it is
// listed here; the same holds for the two methods below.
bool EffectParams::has_speed() const {
  switch (form) {
    case EffectForm::speed_brightness_left:
    case EffectForm::speed_brightness_right:
    case EffectForm::speed:
    case EffectForm::speed_brightness:
    case EffectForm::speed_direction:
      return true;
    default:
      return false;
  }
}

// True for forms 0, 1, 4, 6 and 8.
bool EffectParams::has_brightness() const {
  switch (form) {
    case EffectForm::speed_brightness_left:
    case EffectForm::speed_brightness_right:
    case EffectForm::brightness:
    case EffectForm::speed_brightness:
    case EffectForm::brightness_direction:
      return true;
    default:
      return false;
  }
}

// True for forms 0, 1, 5, 7 and 8, whichever way the effect runs.
bool EffectParams::has_direction() const {
  switch (form) {
    case EffectForm::speed_brightness_left:
    case EffectForm::speed_brightness_right:
    case EffectForm::direction:
    case EffectForm::speed_direction:
    case EffectForm::brightness_direction:
      return true;
    default:
      return false;
  }
}

Rgb color_or_last(std::span<const Rgb> colors, std::size_t i) {
  // This must come before the clamp: size() is unsigned, so size() - 1 on an empty span would wrap
  // to the largest value and the index would read out of bounds.
  if (colors.empty()) return kBlack;
  // With two colours, i = 0 and i = 1 pick their own and i = 5 becomes min(5, 1) = 1, the last
  // one.
  return colors[std::min(i, colors.size() - 1)];
}

LedError unexpected_form(const EffectParams& params) {
  return LedError::unsupported("effect " + params.mode +
                               " has unexpected validated parameter form " +
                               std::string(effect_form_name(params.form)));
}

const FamilyInfo& family_info(ControllerKind kind) { return family_row(kind).info; }

std::vector<LedModeInfo> family_modes(ControllerKind kind) {
  std::vector<LedModeInfo> modes;
  for (const auto& row : family_row(kind).modes) {
    // The values are positional and must follow the field order of LedModeInfo. The three flags
    // are all bool, so swapping two of them would still compile.
    modes.push_back(LedModeInfo{std::string(row.id), mode_label(row.id), row.colors_min,
                                row.colors_max, row.speed, row.brightness, row.direction});
  }
  return modes;
}

// The result is a view into the caller's bytes and is valid only as long as they are. With tag
// 0xe1, the bytes e1 05 06 give 05 06; the tag alone gives an empty payload, which is a success.
LedResult<std::span<const std::uint8_t>> snapshot_payload(std::span<const std::uint8_t> snapshot,
                                                          std::uint8_t tag) {
  // The empty test has to stand first, because front() on an empty span is undefined.
  if (snapshot.empty() || snapshot.front() != tag) {
    return std::unexpected(
        LedError::unsupported("restore called with a snapshot from a different controller"));
  }
  return snapshot.subspan(1);
}

// Takes over the bus, which then lives as long as the controller. info_ cannot be null, since an
// out-of-range kind aborts inside family_info.
FamilyController::FamilyController(ControllerKind kind, I2cBusPtr bus, std::uint8_t address)
    : info_(&family_info(kind)), bus_(std::move(bus)), address_(address) {}

// The snapshot serves only as proof of the family, and its payload is not used. The tag is checked
// before turn_off, so a snapshot with another tag leaves the light as it is.
LedResult<> FamilyController::restore_by_turning_off(std::span<const std::uint8_t> snapshot) {
  if (auto payload = snapshot_payload(snapshot, tag()); !payload)
    return std::unexpected(payload.error());
  return turn_off();
}

}  // namespace velmora::led
