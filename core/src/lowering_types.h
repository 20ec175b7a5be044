#pragma once
// The vocabulary of lowering: how a step may touch memory (its kernel forms),
// where its input comes from, which workspace areas it writes, and the
// static capabilities every transform declares with these values.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tessalumen {

enum class KernelForm : std::uint8_t {
    BorrowedToOwned = 0,  // reads the caller's input, writes a new owned raster
    OwnedToOwned = 1,     // reads the working raster, writes a new owned raster
    OwnedInPlace = 2,     // modifies the working raster in place
};

enum class InputMaterialization : std::uint8_t {
    BorrowedInput = 0,   // the step reads the caller's input
    OwnedInputCopy = 1,  // the first step reads the copy made at entry
    PreviousOutput = 2,  // the step reads the raster the step before left
};

// Output slots; codes 0 to 5 double as the workspace scratch slot codes.
enum class OutputSlot : std::uint8_t {
    WorkingU8 = 0,
    ScratchU8 = 1,
    BlurTemp = 2,
    NoiseF32Block = 3,
    AxisRemap = 4,
    OutputF32Hwc = 5,
    OutputF32HwcOrWorkingU8 = 6,
};

[[nodiscard]] std::string_view kernel_form_text(KernelForm form);
[[nodiscard]] std::string_view input_materialization_text(InputMaterialization input);
[[nodiscard]] std::string_view output_slot_text(OutputSlot slot);

enum class ShapeRule : std::uint8_t {
    SameAsInput = 0,
    FixedByConfiguration = 1,
    ComputedFromInput = 2,
    FloatOutput = 3,
};

enum class OperationClass : std::uint8_t {
    IndexOrPoint = 0,
    ResamplingOrConvolution = 1,
    CoordinateRemapping = 2,
    MultiStageColor = 3,
};

// The kernel forms a transform supports.
inline constexpr std::array<KernelForm, 2> BORROWED_OR_OWNED = {KernelForm::BorrowedToOwned,
                                                                KernelForm::OwnedToOwned};
inline constexpr std::array<KernelForm, 1> IN_PLACE = {KernelForm::OwnedInPlace};
inline constexpr std::array<KernelForm, 2> BORROWED_OR_IN_PLACE = {KernelForm::BorrowedToOwned,
                                                                   KernelForm::OwnedInPlace};

// What a transform declares about its memory behaviour, whatever its
// parameters: the forms it can run in, the workspace area it needs besides
// its output, how its output size is found and what kind of work it does.
struct LoweringTraits {
    std::span<const KernelForm> legal_forms;
    std::optional<OutputSlot> scratch_slot;
    ShapeRule shape_rule;
    OperationClass operation_class;

    [[nodiscard]] constexpr bool allows(KernelForm form) const {
        for (KernelForm legal : legal_forms) {
            if (legal == form) return true;
        }
        return false;
    }
    // Whether the output has another size than the input.
    [[nodiscard]] constexpr bool changes_size() const {
        return shape_rule == ShapeRule::FixedByConfiguration || shape_rule == ShapeRule::ComputedFromInput;
    }
};

// One kernel a step may run: a specialised kernel's name, or none for the
// transform's generic kernel, and the form it runs in.
struct KernelCandidate {
    std::optional<std::string_view> kernel_name;
    KernelForm form;
};

}  // namespace tessalumen
