// The console UART: only what the loader may touch, THR and LSR as 32-bit
// words; everything else on the page is the loader's fault.
#include "board.h"

namespace board {

namespace {
// Where the registers start within their page. The mask works only if page_size is a power of two.
constexpr uint32_t registers_offset = uart_base & (page_size - 1);

// Builds the error text for a refused access. The offset is signed because an access on the page
// below the registers gives a negative one; adding it to uart_base still yields the true address.
std::string describe(int32_t offset, unsigned size, bool write)
{
    std::string what = write ? "store" : "load";
    std::string width = size == 1   ? "byte "
                        : size == 2 ? "halfword "
                        : size == 4 ? ""
                                    : "odd-sized ";
    std::string where = offset == uart::thr   ? "THR"
                        : offset == uart::lsr ? "LSR"
                                              : "UART offset " + std::to_string(offset);
    return "UART " + width + what + " at " + where + " (" + hex(uart_base + offset) + ", " +
           std::to_string(size) + " bytes)";
}
} // namespace

// Also cancels a switch still pending from switch_mode_after.
void uart::set_mode(uart_mode mode)
{
    mode_ = mode;
    switch_after_ = 0;
}

void uart::switch_mode_after(unsigned stores, uart_mode mode)
{
    if (stores == 0)
        return set_mode(mode);
    switch_after_ = stores;
    switch_to_ = mode;
}

// Returns an empty string on success, else the error text. The access is logged before it is
// checked, so refused ones appear in accesses_ too.
std::string uart::store(uint32_t page_offset, unsigned size, uint32_t value)
{
    int32_t offset = int32_t(page_offset) - int32_t(registers_offset);
    accesses_.push_back({offset, size, true, value});
    if (offset != thr || size != 4)
        return describe(offset, size, true);
    uint8_t byte = value & 0xFF;
    console_.push_back(byte);
    if (on_byte_)
        on_byte_(byte);
    shifting_ = true;
    // Each byte restarts the count: with busy_reads_ at 2, the next two LSR loads in normal mode
    // show lsr_thre alone, and the third adds lsr_temt.
    busy_left_ = busy_reads_;
    // Only accepted THR stores count down. The test for zero comes first, or the unsigned counter
    // would wrap.
    if (switch_after_ != 0 && --switch_after_ == 0)
        mode_ = switch_to_;
    return {};
}

std::string uart::load(uint32_t page_offset, unsigned size, uint32_t& value)
{
    int32_t offset = int32_t(page_offset) - int32_t(registers_offset);
    value = 0;
    if (offset == lsr && size == 4) {
        switch (mode_) {
        case uart_mode::normal:
            if (busy_left_ > 0) {
                --busy_left_;
                value = lsr_thre;
            } else {
                shifting_ = false;
                value = lsr_thre | lsr_temt;
            }
            break;
        case uart_mode::holding_empty_only: value = lsr_thre; break;
        case uart_mode::never_empty: value = 0; break;
        }
        accesses_.push_back({offset, size, false, value});
        return {};
    }
    accesses_.push_back({offset, size, false, 0});
    return describe(offset, size, false);
}

} // namespace board
