// The board description: which model sits at which address, what each pin of the chip is
// wired to, the interrupt request lines, the device on SPI1 by chip select, and what each
// fault does. The simulator, the emulator and the value-change dump take the wiring from
// here; a board variant would be a second description.
#include "description.h"

#include "chip/stm32f030_regs.h"

namespace board {

namespace {

constexpr uint32_t kBlock = 0x400;

// Memory map (in the order of how often the firmware reaches the blocks).
const std::vector<MappedBlock> kMemoryMap = {
    {"SPI1", base::kSpi1, kBlock, [](Board &b) -> chip::Peripheral & { return b.spi1; }},
    {"SysTick", base::kSysTick, 0x10, [](Board &b) -> chip::Peripheral & { return b.systick; }},
    {"USART1", base::kUsart1, kBlock, [](Board &b) -> chip::Peripheral & { return b.usart1; }},
    {"EXTI", base::kExti, kBlock, [](Board &b) -> chip::Peripheral & { return b.exti; }},
    {"GPIOA", base::kGpioA, kBlock, [](Board &b) -> chip::Peripheral & { return b.gpioa; }},
    {"GPIOB", base::kGpioB, kBlock, [](Board &b) -> chip::Peripheral & { return b.gpiob; }},
    {"NVIC", base::kNvic, 0x400, [](Board &b) -> chip::Peripheral & { return b.nvic; }},
    {"SCB", base::kScb, 0x40, [](Board &b) -> chip::Peripheral & { return b.nvic.scb(); }},
    {"RCC", base::kRcc, kBlock, [](Board &b) -> chip::Peripheral & { return b.rcc; }},
    {"FLASH", base::kFlashInterface, kBlock,
     [](Board &b) -> chip::Peripheral & { return b.rcc.flash(); }},
    {"SYSCFG", base::kSyscfg, kBlock, [](Board &b) -> chip::Peripheral & { return b.syscfg; }},
};

// Pins: the LEDs on PA8 (green) and PA10 (red), the converter's data ready on PB1, SPI1 on
// PA4..PA7 (alternate function 0), USART1 on PA2/PA3 (alternate function 1) to the terminal.
// In the order of Net.
constexpr int kAfSpi1 = 0, kAfUsart1 = 1;
const std::vector<PinWire> kPins = {
    {Net::LedGreen, "PA8_green", 0, 8, -1},
    {Net::LedRed, "PA10_red", 0, 10, -1},
    kDrdyWire,
    {Net::Nss, "PA4_nss", 0, 4, kAfSpi1},
    {Net::Sck, "PA5_sck", 0, 5, kAfSpi1},
    {Net::Miso, "PA6_miso", 0, 6, kAfSpi1},
    {Net::Mosi, "PA7_mosi", 0, 7, kAfSpi1},
    {Net::Tx, "PA2_tx", 0, 2, kAfUsart1},
    {Net::Rx, "PA3_rx", 0, 3, kAfUsart1},
};

// What the supply faults make of the analog supply, and what it is back to after them.
constexpr double kAvddLow = 2.9, kAvddHigh = 3.6;
const double kAvdd = devices::BoardConditions{}.avdd_volt;

const FaultEffect kFaultEffects[] = {
    {FaultKind::SensorOpen, [](Board &b, bool on) { b.conditions.sensor_open = on; }},
    {FaultKind::SensorShorted, [](Board &b, bool on) { b.conditions.sensor_shorted = on; }},
    {FaultKind::SupplyLow,
     [](Board &b, bool on) { b.conditions.avdd_volt = on ? kAvddLow : kAvdd; }},
    {FaultKind::SupplyHigh,
     [](Board &b, bool on) { b.conditions.avdd_volt = on ? kAvddHigh : kAvdd; }},
    {FaultKind::ConverterAbsent, [](Board &b, bool on) { b.adc.set_absent(on); }},
    {FaultKind::PllNoLock, [](Board &b, bool on) { b.rcc.set_pll_dead(on); }},
    {FaultKind::UsartNoAck, [](Board &b, bool on) { b.usart1.set_no_ack(on); }},
    {FaultKind::LineFraming,
     [](Board &b, bool on) {
         b.terminal.line_error =
             on ? chip::Usart::LineError::Framing : chip::Usart::LineError::None;
     }},
    {FaultKind::LineNoise,
     [](Board &b, bool on) {
         b.terminal.line_error = on ? chip::Usart::LineError::Noise : chip::Usart::LineError::None;
     }},
    {FaultKind::LineOverrun, [](Board &b, bool on) { b.terminal.bunched = on; }},
};

} // namespace

// The converter on NSS (PA4).
const ChipSelect kSpi1Device = {Net::Nss, [](Board &b) -> chip::SpiDevice & { return b.adc; }};

const int kUsart1Irq = chip::kIrqUsart1;

const std::vector<MappedBlock> &memory_map() {
    return kMemoryMap;
}

const std::vector<PinWire> &board_pins() {
    return kPins;
}

const PinWire &pin_of(Net net) {
    return kPins[static_cast<size_t>(net)];
}

const FaultEffect *fault_effect(FaultKind kind) {
    for (const FaultEffect &e : kFaultEffects)
        if (e.kind == kind)
            return &e;
    return nullptr;
}

} // namespace board
