// The test build's extra mode: after the cycle's last check, one more mode entry, with a
// register image no row of the tools' profile has (the inputs shorted to mid-supply, an
// offset check), then the dwell of a check. main.cpp is compiled again for this build with
// its call of the last check's entry renamed to this function, so the firmware's own
// sources stay as they are and any mode added to them keeps this one extra.
#include "adc.h"
#include "main.h"

void adc_init_internal_temperature_then_extra_mode(void) {
    adc_init_internal_temperature();
    HAL_Delay(ADC_DWELL_CHECK);
    // A mode entry as the firmware makes one: data ready masked, RESET, the four registers,
    // START (which unmasks data ready again).
    HAL_NVIC_DisableIRQ(SPI1_DRDY_EXTI_IRQn);
    const uint8_t image[4] = {ADC_REG0_MUX_MODE_14 | ADC_REG0_GAIN1 | ADC_REG0_PGA_BYPASS_DISABLE,
                              ADC_REG1_CM_CONTINUOUS, ADC_REG2_IDAC_1000u,
                              ADC_REG3_I1MUX_AIN3_REFN1};
    adc_reset();
    adc_set_regs(ADC_REG0, 4, image);
    adc_start();
}
