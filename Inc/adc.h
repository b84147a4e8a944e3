// Converter (ADS1120 command set and register map) and the measurement channels.
#ifndef ADC_H
#define ADC_H

#include <stdint.h>

#include "stm32f0xx_hal.h"

// Commands
constexpr uint8_t ADC_CMD_RESET = 0x06;
constexpr uint8_t ADC_CMD_START = 0x08; // start/sync
constexpr uint8_t ADC_CMD_POWERDOWN = 0x02;
constexpr uint8_t ADC_CMD_RDATA = 0x10;
constexpr uint8_t ADC_CMD_RREG = 0x20;
constexpr uint8_t ADC_CMD_WREG = 0x40; // bits 3..2 first register, bits 1..0 count - 1

// Register addresses
constexpr uint8_t ADC_REG0 = 0x00;
constexpr uint8_t ADC_REG1 = 0x01;
constexpr uint8_t ADC_REG2 = 0x02;
constexpr uint8_t ADC_REG3 = 0x03;

// Register 0: input multiplexer (positive, negative), gain, amplifier bypass
constexpr uint8_t ADC_REG0_MUX_AIN0_AIN1 = 0x00;
constexpr uint8_t ADC_REG0_MUX_AIN0_AIN2 = 0x10;
constexpr uint8_t ADC_REG0_MUX_AIN0_AIN3 = 0x20;
constexpr uint8_t ADC_REG0_MUX_AIN1_AIN2 = 0x30;
constexpr uint8_t ADC_REG0_MUX_AIN1_AIN3 = 0x40;
constexpr uint8_t ADC_REG0_MUX_AIN2_AIN3 = 0x50;
constexpr uint8_t ADC_REG0_MUX_AIN1_AIN0 = 0x60;
constexpr uint8_t ADC_REG0_MUX_AIN3_AIN2 = 0x70;
constexpr uint8_t ADC_REG0_MUX_AIN0_AVSS = 0x80;
constexpr uint8_t ADC_REG0_MUX_AIN1_AVSS = 0x90;
constexpr uint8_t ADC_REG0_MUX_AIN2_AVSS = 0xA0;
constexpr uint8_t ADC_REG0_MUX_AIN3_AVSS = 0xB0;
constexpr uint8_t ADC_REG0_MUX_MODE_VREF = 0xC0;      // (V(REFPx) - V(REFNx)) / 4
constexpr uint8_t ADC_REG0_MUX_MODE_AVDD_AVSS = 0xD0; // (AVDD - AVSS) / 4
constexpr uint8_t ADC_REG0_MUX_MODE_14 = 0xE0;        // inputs shorted to (AVDD + AVSS) / 2
constexpr uint8_t ADC_REG0_MUX_RESERVED = 0xF0;
constexpr uint8_t ADC_REG0_GAIN1 = 0x00;
constexpr uint8_t ADC_REG0_GAIN2 = 0x02;
constexpr uint8_t ADC_REG0_GAIN4 = 0x04;
constexpr uint8_t ADC_REG0_GAIN8 = 0x06;
constexpr uint8_t ADC_REG0_GAIN16 = 0x08;
constexpr uint8_t ADC_REG0_GAIN32 = 0x0A;
constexpr uint8_t ADC_REG0_GAIN64 = 0x0C;
constexpr uint8_t ADC_REG0_GAIN128 = 0x0E;
constexpr uint8_t ADC_REG0_PGA_BYPASS_ENABLE = 0x00;  // amplifier in use
constexpr uint8_t ADC_REG0_PGA_BYPASS_DISABLE = 0x01; // amplifier bypassed, gains 1, 2, 4 only

// Register 1: data rate, operating mode, conversion mode, temperature sensor, burn-out sources
constexpr uint8_t ADC_REG1_DR_NORM_MODE_20SPS = 0x00;
constexpr uint8_t ADC_REG1_MODE_NORMAL = 0x00;
constexpr uint8_t ADC_REG1_MODE_DUTY_CYCLE = 0x08;
constexpr uint8_t ADC_REG1_MODE_TURBO = 0x10;
constexpr uint8_t ADC_REG1_MODE_RESERVED = 0x18;
constexpr uint8_t ADC_REG1_CM_SINGLE = 0x00;
constexpr uint8_t ADC_REG1_CM_CONTINUOUS = 0x04;
constexpr uint8_t ADC_REG1_TS_DISABLE = 0x00;
constexpr uint8_t ADC_REG1_TS_ENABLE = 0x02;
constexpr uint8_t ADC_REG1_BCS_OFF = 0x00;
constexpr uint8_t ADC_REG1_BCS_ON = 0x01;

// Register 2: reference, 50/60 Hz filter, low-side switch, excitation current
constexpr uint8_t ADC_REG2_VREF_INTERNAL = 0x00; // 2.048 V
constexpr uint8_t ADC_REG2_VREF_EXTERNAL_REFP0_REFN0 = 0x40;
constexpr uint8_t ADC_REG2_VREF_EXTERNAL_REFP1_REFN1 = 0x80;
constexpr uint8_t ADC_REG2_VREF_ANALOG = 0xC0; // AVDD - AVSS
constexpr uint8_t ADC_REG2_FIR_NO = 0x00;
constexpr uint8_t ADC_REG2_FIR_SIMULTANEOUS = 0x10;
constexpr uint8_t ADC_REG2_FIR_50 = 0x20;
constexpr uint8_t ADC_REG2_FIR_60 = 0x30;
constexpr uint8_t ADC_REG2_PSW_OPEN = 0x00;
constexpr uint8_t ADC_REG2_PSW_CLOSE = 0x08;
constexpr uint8_t ADC_REG2_IDAC_OFF = 0x00;
constexpr uint8_t ADC_REG2_IDAC_RESERVED = 0x01;
constexpr uint8_t ADC_REG2_IDAC_50u = 0x02;
constexpr uint8_t ADC_REG2_IDAC_100u = 0x03;
constexpr uint8_t ADC_REG2_IDAC_250u = 0x04;
constexpr uint8_t ADC_REG2_IDAC_500u = 0x05;
constexpr uint8_t ADC_REG2_IDAC_1000u = 0x06;
constexpr uint8_t ADC_REG2_IDAC_1500u = 0x07;

// Register 3: excitation current pins, data-ready signalling
constexpr uint8_t ADC_REG3_I1MUX_DISABLED = 0x00;
constexpr uint8_t ADC_REG3_I1MUX_AIN0_REFP1 = 0x20;
constexpr uint8_t ADC_REG3_I1MUX_AIN1 = 0x40;
constexpr uint8_t ADC_REG3_I1MUX_AIN2 = 0x60;
constexpr uint8_t ADC_REG3_I1MUX_AIN3_REFN1 = 0x80;
constexpr uint8_t ADC_REG3_I1MUX_REFP0 = 0xA0;
constexpr uint8_t ADC_REG3_I1MUX_REFN0 = 0xC0;
constexpr uint8_t ADC_REG3_I1MUX_RESERVED = 0xE0;
constexpr uint8_t ADC_REG3_I2MUX_DISABLED = 0x00;
constexpr uint8_t ADC_REG3_I2MUX_AIN0_REFP1 = 0x04;
constexpr uint8_t ADC_REG3_I2MUX_AIN1 = 0x08;
constexpr uint8_t ADC_REG3_I2MUX_AIN2 = 0x0C;
constexpr uint8_t ADC_REG3_I2MUX_AIN3_REFN1 = 0x10;
constexpr uint8_t ADC_REG3_I2MUX_REFP0 = 0x14;
constexpr uint8_t ADC_REG3_I2MUX_REFN0 = 0x18;
constexpr uint8_t ADC_REG3_I2MUX_RESERVED = 0x1C;
constexpr uint8_t ADC_REG3_DRDYM_ON = 0x00;  // dedicated data-ready pin only
constexpr uint8_t ADC_REG3_DRDYM_Off = 0x02; // also on the data-out line
constexpr uint8_t ADC_REG3_RESERVED = 0x00;

// Measurement modes, held in stav
constexpr uint8_t ADC_MODE_TEMP = 1;
constexpr uint8_t ADC_MODE_EXTREF = 2;
constexpr uint8_t ADC_MODE_AIN1 = 3;
constexpr uint8_t ADC_MODE_AIN0 = 4;
constexpr uint8_t ADC_MODE_INTERNAL_TEMPERATURE = 5;
constexpr uint8_t ADC_MODE_UNAP = 6;
constexpr uint8_t ADC_MODE_UREF = 7;

// Fields shared by every mode: continuous conversions at the normal-mode rate of DR 0,
// amplifier bypassed, no mains filter, 1000 uA out of AIN3/REFN1, data ready on its own pin.
constexpr uint8_t ADC_REG0_COMMON = ADC_REG0_PGA_BYPASS_DISABLE;
constexpr uint8_t ADC_REG1_COMMON =
    ADC_REG1_DR_NORM_MODE_20SPS | ADC_REG1_MODE_NORMAL | ADC_REG1_CM_CONTINUOUS | ADC_REG1_BCS_OFF;
constexpr uint8_t ADC_REG2_COMMON = ADC_REG2_FIR_NO | ADC_REG2_PSW_OPEN | ADC_REG2_IDAC_1000u;
constexpr uint8_t ADC_REG3_COMMON =
    ADC_REG3_I1MUX_AIN3_REFN1 | ADC_REG3_I2MUX_DISABLED | ADC_REG3_DRDYM_ON | ADC_REG3_RESERVED;

// Each mode's own fields of registers 0 to 2, added to the shared ones at its entry.
// PT100: 0x05 0x04 0x46 0x80
constexpr uint8_t ADC_REG0_MODE_TEMP = ADC_REG0_MUX_AIN0_AIN1 | ADC_REG0_GAIN4;
constexpr uint8_t ADC_REG1_MODE_TEMP = ADC_REG1_TS_DISABLE;
constexpr uint8_t ADC_REG2_MODE_TEMP = ADC_REG2_VREF_EXTERNAL_REFP0_REFN0;
// External reference point: 0xA5 0x04 0x46 0x80
constexpr uint8_t ADC_REG0_MODE_EXTREF = ADC_REG0_MUX_AIN2_AVSS | ADC_REG0_GAIN4;
constexpr uint8_t ADC_REG1_MODE_EXTREF = ADC_REG1_TS_DISABLE;
constexpr uint8_t ADC_REG2_MODE_EXTREF = ADC_REG2_VREF_EXTERNAL_REFP0_REFN0;
// AIN1 to AVSS: 0x91 0x04 0x06 0x80
constexpr uint8_t ADC_REG0_MODE_AIN1 = ADC_REG0_MUX_AIN1_AVSS | ADC_REG0_GAIN1;
constexpr uint8_t ADC_REG1_MODE_AIN1 = ADC_REG1_TS_DISABLE;
constexpr uint8_t ADC_REG2_MODE_AIN1 = ADC_REG2_VREF_INTERNAL;
// AIN0 to AVSS: 0x81 0x04 0x06 0x80
constexpr uint8_t ADC_REG0_MODE_AIN0 = ADC_REG0_MUX_AIN0_AVSS | ADC_REG0_GAIN1;
constexpr uint8_t ADC_REG1_MODE_AIN0 = ADC_REG1_TS_DISABLE;
constexpr uint8_t ADC_REG2_MODE_AIN0 = ADC_REG2_VREF_INTERNAL;
// Die temperature: 0xA1 0x06 0x06 0x80, the sensor replaces the multiplexer inputs
constexpr uint8_t ADC_REG0_MODE_INTERNAL_TEMPERATURE = ADC_REG0_MUX_AIN2_AVSS | ADC_REG0_GAIN1;
constexpr uint8_t ADC_REG1_MODE_INTERNAL_TEMPERATURE = ADC_REG1_TS_ENABLE;
constexpr uint8_t ADC_REG2_MODE_INTERNAL_TEMPERATURE = ADC_REG2_VREF_INTERNAL;
// Supply (AVDD - AVSS) / 4: 0xD1 0x04 0x06 0x80
constexpr uint8_t ADC_REG0_MODE_UNAP = ADC_REG0_MUX_MODE_AVDD_AVSS | ADC_REG0_GAIN1;
constexpr uint8_t ADC_REG1_MODE_UNAP = ADC_REG1_TS_DISABLE;
constexpr uint8_t ADC_REG2_MODE_UNAP = ADC_REG2_VREF_INTERNAL;
// Reference (V(REFP0) - V(REFN0)) / 4: 0xC1 0x04 0x46 0x80
constexpr uint8_t ADC_REG0_MODE_UREF = ADC_REG0_MUX_MODE_VREF | ADC_REG0_GAIN1;
constexpr uint8_t ADC_REG1_MODE_UREF = ADC_REG1_TS_DISABLE;
constexpr uint8_t ADC_REG2_MODE_UREF = ADC_REG2_VREF_EXTERNAL_REFP0_REFN0;

// The measurement cycle: how long main stays in each mode after entering it, in ms
constexpr uint32_t ADC_DWELL_TEMP = 20000;
constexpr uint32_t ADC_DWELL_CHECK = 1000;
constexpr uint32_t ADC_START_WAIT = 100; // ms from START to unmasking data ready

constexpr uint16_t ADC_BUFFER_SIZE = 2;      // bytes of one sample exchange
constexpr uint32_t ADC_SPI_TIMEOUT = 0xFFFF; // ms, every SPI call to the converter

// PT100 channel
constexpr uint16_t ADC_MESSAGE_REDUCTION1 = 20; // report period, in calls
constexpr double ADC_R_REF = 994.4010318;       // reference resistor, ohms
constexpr double ADC_PRECISION = 32768.0;       // counts at positive full scale
constexpr double ADC_GAIN = 4.0;                // gain in PT100 and external-reference modes
constexpr double ADC_I_REF = 1.0E-3;            // excitation current, amperes
constexpr int16_t ADC_LIMIT_MIN = 9000;         // valid samples lie strictly between these two
constexpr int16_t ADC_LIMIT_MAX = 27600;
constexpr double ADC_PT100_CONST_C0 = -245.19;
constexpr double ADC_PT100_CONST_C1 = 2.5293;
constexpr double ADC_PT100_CONST_C2 = -0.066046;
constexpr double ADC_PT100_CONST_C3 = 4.0422E-3;
constexpr double ADC_PT100_CONST_C4 = -2.0697E-6;
constexpr double ADC_PT100_CONST_C5 = -0.025422;
constexpr double ADC_PT100_CONST_C6 = 1.6883E-3;
constexpr double ADC_PT100_CONST_C7 = -1.3601E-6;

// Voltage check channels: windows in raw counts, both bounds excluded
constexpr uint16_t ADC_MESSAGE_REDUCTION = 10; // report period of each check channel, in calls
constexpr int16_t ADC_EXTREF_MIN = 23600;
constexpr int16_t ADC_EXTREF_MAX = 30150;
constexpr int16_t ADC_AIN1_MIN = 19000;
constexpr int16_t ADC_AIN1_MAX = 25000;
constexpr int16_t ADC_AIN0_MIN = 17000;
constexpr int16_t ADC_AIN0_MAX = 22000;
constexpr int16_t ADC_UNAP_MIN = 12000;
constexpr int16_t ADC_UNAP_MAX = 14000;
constexpr int16_t ADC_UREF_MIN = 3200;
constexpr int16_t ADC_UREF_MAX = 4800;
constexpr double ADC_U_REF = 1.0;         // external reference, volts
constexpr double ADC_U_REF_INTER = 2.048; // internal reference, volts

// Converter temperature channel: 14-bit code, left-justified in the result
constexpr uint16_t ADC_MESSAGE_REDUCTION2 = 10; // report period, in calls
constexpr double TEMP_STEP = 0.03125;           // degrees Celsius per code step
constexpr uint16_t TEMP_BORDER = 8192;          // first negative code
constexpr uint16_t TEMP_CORRECT = 49152;        // sign extension of a negative code to 16 bits
constexpr uint16_t TEMP_MINUS_SIXTY = 1920;     // magnitude of -60 degC in steps

extern uint8_t stav; // current measurement mode, 0 before the first mode entry
extern uint8_t adc_rx_data[ADC_BUFFER_SIZE]; // last sample received, msb first
extern uint8_t adc_tx_data[ADC_BUFFER_SIZE]; // clocked out while reading: always zero

// Sample dispatch, called from the data-ready interrupt
void adc_get_sample(void);
void adc_buffer_clear(uint8_t *buffer);

// Converter commands
HAL_StatusTypeDef adc_reset(void);
HAL_StatusTypeDef adc_set_regs(uint8_t start_reg, uint8_t number_reg, const uint8_t *values);
HAL_StatusTypeDef adc_start(void);

// Mode entries, main context only
void adc_init(void);
void adc_init_extref(void);
void adc_init_ain1(void);
void adc_init_ain0(void);
void adc_init_internal_temperature(void);
void adc_init_unap(void);
void adc_init_uref(void);

// Channels: the two bytes received, msb first
double adc_calculate_temp(uint8_t msb, uint8_t lsb);
double adc_res_to_temp(double res);
double adc_calculate_voltage(uint8_t msb, uint8_t lsb);
double adc_calculate_voltage_ain1(uint8_t msb, uint8_t lsb);
double adc_calculate_voltage_ain0(uint8_t msb, uint8_t lsb);
double adc_calculate_unap(uint8_t msb, uint8_t lsb);
double adc_calculate_uref(uint8_t msb, uint8_t lsb);
double adc_calculate_internal_temperature(uint8_t msb, uint8_t lsb);

#endif
