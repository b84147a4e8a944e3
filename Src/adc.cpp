// Converter control, sample dispatch and the measurement channels.
#include "adc.h"

#include <stdio.h>

#include "main.h"
#include "utils.h"

constexpr size_t REPORT_BUFFER_SIZE = 80;

uint8_t stav;
uint8_t adc_rx_data[ADC_BUFFER_SIZE];
uint8_t adc_tx_data[ADC_BUFFER_SIZE];

// A sample was read in the current dwell; a dwell without one means the board is not
// measuring, and the green LED must not say otherwise.
static volatile bool adc_sample_read;
// The current mode entry's RESET or register write failed: the converter runs on settings
// that are not the mode's, so data ready stays masked for the dwell.
static bool adc_settings_lost;

// ---------------------------------------------------------------------------------------------
// Sample dispatch

void adc_buffer_clear(uint8_t *buffer) {
    for (uint16_t i = 0; i < ADC_BUFFER_SIZE; i++) {
        buffer[i] = 0;
    }
}

// The converter shifts its result out on the 16 clocks after data ready; the zero bytes we
// clock meanwhile are no command.
void adc_get_sample(void) {
    if (HAL_SPI_TransmitReceive(&hspi1, adc_tx_data, adc_rx_data, ADC_BUFFER_SIZE,
                                ADC_SPI_TIMEOUT) != HAL_OK) {
        debug("SPI start receive error\n\r");
        return;
    }
    adc_sample_read = true;
    const uint8_t msb = adc_rx_data[0];
    const uint8_t lsb = adc_rx_data[1];
    switch (stav) {
    case ADC_MODE_TEMP:
        adc_calculate_temp(msb, lsb);
        break;
    case ADC_MODE_EXTREF:
        adc_calculate_voltage(msb, lsb);
        break;
    case ADC_MODE_AIN1:
        adc_calculate_voltage_ain1(msb, lsb);
        break;
    case ADC_MODE_AIN0:
        adc_calculate_voltage_ain0(msb, lsb);
        break;
    case ADC_MODE_INTERNAL_TEMPERATURE:
        adc_calculate_internal_temperature(msb, lsb);
        break;
    case ADC_MODE_UNAP:
        adc_calculate_unap(msb, lsb);
        break;
    case ADC_MODE_UREF:
        adc_calculate_uref(msb, lsb);
        break;
    default: // no mode entered yet
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Converter commands

HAL_StatusTypeDef adc_reset(void) {
    uint8_t config[1] = {ADC_CMD_RESET};
    HAL_Delay(1);
    HAL_NVIC_DisableIRQ(SPI1_DRDY_EXTI_IRQn);
    const HAL_StatusTypeDef status = HAL_SPI_Transmit(&hspi1, config, 1, ADC_SPI_TIMEOUT);
    // The converter needs 50 us + 32 t(CLK) = 57.8 us after RESET before the next command;
    // what it does with one sent sooner is undocumented, so wait a whole tick.
    HAL_Delay(1);
    return status;
}

HAL_StatusTypeDef adc_set_regs(uint8_t start_reg, uint8_t number_reg, const uint8_t *values) {
    uint8_t config[5];
    // The frame holds four register bytes and WREG has two bits each for address and count:
    // anything beyond would overrun the frame or address a register that does not exist.
    if (start_reg > ADC_REG3 || number_reg == 0 || number_reg > 4 || start_reg + number_reg > 4) {
        return HAL_ERROR;
    }
    config[0] = static_cast<uint8_t>(ADC_CMD_WREG | (start_reg << 2) | (number_reg - 1));
    for (uint8_t i = 0; i < number_reg; i++) {
        config[i + 1] = values[i];
    }
    return HAL_SPI_Transmit(&hspi1, config, static_cast<uint16_t>(number_reg + 1), ADC_SPI_TIMEOUT);
}

// Unmasks data ready whatever START returned: a converter that missed it shows as missing
// samples, not as a dead interrupt. Not after a failed RESET or register write, though.
HAL_StatusTypeDef adc_start(void) {
    uint8_t config[1] = {ADC_CMD_START};
    const HAL_StatusTypeDef status = HAL_SPI_Transmit(&hspi1, config, 1, ADC_SPI_TIMEOUT);
    HAL_Delay(ADC_START_WAIT); // first conversion under the new settings
    if (!adc_settings_lost) {
        HAL_NVIC_EnableIRQ(SPI1_DRDY_EXTI_IRQn);
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// Mode entries

// Returns the status of START.
static HAL_StatusTypeDef adc_enter_mode(uint8_t mode, uint8_t reg0, uint8_t reg1, uint8_t reg2) {
    // Mask data ready before anything else: a conversion finished under the previous mode's
    // settings must not reach the new mode's channel.
    HAL_NVIC_DisableIRQ(SPI1_DRDY_EXTI_IRQn);
    if (stav != 0 && !adc_sample_read) {
        led_green_off(); // the dwell that ends here read nothing
    }
    adc_sample_read = false;
    adc_buffer_clear(adc_rx_data);
    adc_buffer_clear(adc_tx_data);
    stav = mode;
    uint8_t config[4] = {static_cast<uint8_t>(reg0 | ADC_REG0_COMMON),
                         static_cast<uint8_t>(reg1 | ADC_REG1_COMMON),
                         static_cast<uint8_t>(reg2 | ADC_REG2_COMMON), ADC_REG3_COMMON};
    // All three frames go out whatever the others' fate, as on a healthy entry.
    const bool reset_failed = adc_reset() != HAL_OK;
    adc_settings_lost = (adc_set_regs(ADC_REG0, 4, config) != HAL_OK) || reset_failed;
    return adc_start();
}

void adc_init(void) {
    if (adc_enter_mode(ADC_MODE_TEMP, ADC_REG0_MODE_TEMP, ADC_REG1_MODE_TEMP, ADC_REG2_MODE_TEMP) ==
        HAL_OK) {
        debug("Measurement temperature:\n\r\r");
    }
}

void adc_init_extref(void) {
    if (adc_enter_mode(ADC_MODE_EXTREF, ADC_REG0_MODE_EXTREF, ADC_REG1_MODE_EXTREF,
                       ADC_REG2_MODE_EXTREF) == HAL_OK) {
        debug("Values of voltage and temperature for control function:\n\r\r");
    }
}

void adc_init_ain1(void) {
    adc_enter_mode(ADC_MODE_AIN1, ADC_REG0_MODE_AIN1, ADC_REG1_MODE_AIN1, ADC_REG2_MODE_AIN1);
}

void adc_init_ain0(void) {
    adc_enter_mode(ADC_MODE_AIN0, ADC_REG0_MODE_AIN0, ADC_REG1_MODE_AIN0, ADC_REG2_MODE_AIN0);
}

void adc_init_internal_temperature(void) {
    adc_enter_mode(ADC_MODE_INTERNAL_TEMPERATURE, ADC_REG0_MODE_INTERNAL_TEMPERATURE,
                   ADC_REG1_MODE_INTERNAL_TEMPERATURE, ADC_REG2_MODE_INTERNAL_TEMPERATURE);
}

void adc_init_unap(void) {
    adc_enter_mode(ADC_MODE_UNAP, ADC_REG0_MODE_UNAP, ADC_REG1_MODE_UNAP, ADC_REG2_MODE_UNAP);
}

void adc_init_uref(void) {
    adc_enter_mode(ADC_MODE_UREF, ADC_REG0_MODE_UREF, ADC_REG1_MODE_UREF, ADC_REG2_MODE_UREF);
}

// ---------------------------------------------------------------------------------------------
// PT100 channel

// Rational fit of the PT100 curve; each operation in this order, so the digits match the
// reference tables on every build.
double adc_res_to_temp(double res) {
    double denominator = ADC_PT100_CONST_C7 * res;
    denominator = denominator + ADC_PT100_CONST_C6;
    denominator = denominator * res;
    denominator = denominator + ADC_PT100_CONST_C5;
    denominator = denominator * res;
    denominator = denominator + 1.0;

    double numerator = ADC_PT100_CONST_C4 * res;
    numerator = numerator + ADC_PT100_CONST_C3;
    numerator = numerator * res;
    numerator = numerator + ADC_PT100_CONST_C2;
    numerator = numerator * res;
    numerator = numerator + ADC_PT100_CONST_C1;
    numerator = numerator * res;

    return numerator / denominator + ADC_PT100_CONST_C0;
}

// The sensor is wired so that a healthy PT100 reads negative: negate first.
// Kept out of line, as the other channels are: its report buffer then takes stack only while
// it runs, not in the data-ready handler's frame beside another channel's.
__attribute__((noinline)) double adc_calculate_temp(uint8_t msb, uint8_t lsb) {
    static uint16_t message_reduction = 0;
    char buffer[REPORT_BUFFER_SIZE];

    const uint16_t raw = static_cast<uint16_t>(msb * 256 + lsb);
    const int16_t sample = static_cast<int16_t>(static_cast<uint16_t>(0U - raw));
    message_reduction++;

    if (sample > ADC_LIMIT_MIN && sample < ADC_LIMIT_MAX) {
        const double resistance =
            static_cast<double>(sample) * ADC_R_REF / ADC_PRECISION / ADC_GAIN;
        double temperature;
        // The fit gives -0.0163 at 100 ohms; the band around it reads as exactly 0.
        if (resistance < 100.00001 && resistance > 99.9955) {
            temperature = 0.0;
        } else {
            temperature = adc_res_to_temp(resistance);
        }
        const double voltage = resistance * ADC_I_REF;

        if (message_reduction == ADC_MESSAGE_REDUCTION1) {
            led_green_on();
            message_reduction = 0;
            snprintf(buffer, sizeof buffer, "\t%4.4f Ohm", resistance);
            debug(buffer);
            snprintf(buffer, sizeof buffer, "\t%+4.4f dC", temperature);
            debug(buffer);
            snprintf(buffer, sizeof buffer, "\t%+4.4f V", voltage);
            debug(buffer);
            snprintf(buffer, sizeof buffer, "\t%+4.0f sample in DEC", static_cast<double>(sample));
            debug(buffer);
            snprintf(buffer, sizeof buffer, "\t%4x sample in HEX\n\r\r", static_cast<int>(sample));
            debug(buffer);
        }
        return temperature;
    }

    // Open or shorted sensor.
    led_green_off();
    led_red_on();
    if (message_reduction == ADC_MESSAGE_REDUCTION1) {
        message_reduction = 0;
        debug("Sample value error: ");
        debug("open or short circuit\n\r");
        led_red_off_when_sent();
    } else {
        led_red_off();
    }
    return 0.0;
}

// ---------------------------------------------------------------------------------------------
// Voltage check channels

// One procedure for the five checks; they differ in window, scale and texts only.
static double adc_check_voltage(uint8_t msb, uint8_t lsb, uint16_t *message_reduction, int16_t min,
                                int16_t max, double volts_per_count, const char *value_format,
                                const char *dec_format, const char *hex_format,
                                const char *error_value_format, const char *error_line) {
    char buffer[REPORT_BUFFER_SIZE];
    const int16_t sample = static_cast<int16_t>(msb * 256 + lsb);

    (*message_reduction)++;
    const bool report = *message_reduction == ADC_MESSAGE_REDUCTION;

    if (sample > min && sample < max) {
        const double voltage = static_cast<double>(sample) * volts_per_count;
        if (report) {
            led_green_on();
            *message_reduction = 0;
            snprintf(buffer, sizeof buffer, value_format, voltage);
            debug(buffer);
            snprintf(buffer, sizeof buffer, dec_format, static_cast<double>(sample));
            debug(buffer);
            snprintf(buffer, sizeof buffer, hex_format, static_cast<int>(sample));
            debug(buffer);
        }
        return voltage;
    }

    // The voltage of a bad sample is worked out only when it is printed.
    double voltage = 0.0;
    led_green_off();
    led_red_on();
    if (report) {
        voltage = static_cast<double>(sample) * volts_per_count;
        *message_reduction = 0;
        debug("Sample value error: ");
        snprintf(buffer, sizeof buffer, error_value_format, voltage);
        debug(buffer);
        debug(error_line);
        led_red_off_when_sent();
    } else {
        led_red_off();
    }
    return voltage;
}

// Gain 4 against the 1 V external reference: 2^-17 V per count.
constexpr double EXTREF_VOLTS_PER_COUNT = ADC_U_REF / ADC_PRECISION / ADC_GAIN;
// Gain 1 against the internal 2.048 V reference.
constexpr double INTERNAL_VOLTS_PER_COUNT = ADC_U_REF_INTER / ADC_PRECISION;
// The supply and reference monitors see a quarter of the voltage.
constexpr double MONITOR_VOLTS_PER_COUNT = ADC_U_REF_INTER / ADC_PRECISION * 4.0;

double adc_calculate_voltage(uint8_t msb, uint8_t lsb) {
    static uint16_t message_reduction = 0;
    return adc_check_voltage(msb, lsb, &message_reduction, ADC_EXTREF_MIN, ADC_EXTREF_MAX,
                             EXTREF_VOLTS_PER_COUNT, "\t Extern reference 0.21 V =  %+4.4f V",
                             "\t%+4.0f sample in DEC", "\t%4x sample in HEX\n\r\r",
                             "\t EXTERN REFERENCE =  %+4.4f V",
                             "\tERROR!!! HIGH OR LOW VOLTAGE\n\r\r");
}

double adc_calculate_voltage_ain1(uint8_t msb, uint8_t lsb) {
    static uint16_t message_reduction = 0;
    return adc_check_voltage(msb, lsb, &message_reduction, ADC_AIN1_MIN, ADC_AIN1_MAX,
                             INTERNAL_VOLTS_PER_COUNT, "\t AIN1 to AVSS\t\t =  %+4.4f V",
                             "\t%+4.0f sample in DEC", "\t%4x sample in HEX\n\r\r",
                             "\t AIN1 to AVSS =  %+4.4f V", "\tERROR!!! HIGH OR LOW VOLTAGE\n\r");
}

double adc_calculate_voltage_ain0(uint8_t msb, uint8_t lsb) {
    static uint16_t message_reduction = 0;
    return adc_check_voltage(msb, lsb, &message_reduction, ADC_AIN0_MIN, ADC_AIN0_MAX,
                             INTERNAL_VOLTS_PER_COUNT, "\t AIN0 to AVSS\t\t =  %+4.4f V",
                             "\t%+4.0f sample in DEC", "\t%4x sample in HEX\n\r",
                             "\t AIN0 to AVSS =  %+4.4f V", "\tERROR!!! HIGH OR LOW VOLTAGE\n\r");
}

double adc_calculate_unap(uint8_t msb, uint8_t lsb) {
    static uint16_t message_reduction = 0;
    return adc_check_voltage(msb, lsb, &message_reduction, ADC_UNAP_MIN, ADC_UNAP_MAX,
                             MONITOR_VOLTS_PER_COUNT, "\t Supply voltage\t\t =  %+4.4f V",
                             "\t%+4.0f sample in DEC", "\t%4x sample in HEX\n\r",
                             "\t Supply voltage =  %+4.4f V", "\tERROR!!! HIGH OR LOW VOLTAGE\n\r");
}

double adc_calculate_uref(uint8_t msb, uint8_t lsb) {
    static uint16_t message_reduction = 0;
    return adc_check_voltage(
        msb, lsb, &message_reduction, ADC_UREF_MIN, ADC_UREF_MAX, MONITOR_VOLTS_PER_COUNT,
        "\t Reference voltage\t =  %+4.4f V", "\t%+4.0f  sample in DEC", "\t%4x sample in HEX\n\r",
        "\t Reference voltage =  %+4.4f V", "\tERROR!!! HIGH OR LOW VOLTAGE\n\r");
}

// ---------------------------------------------------------------------------------------------
// Converter temperature channel

// The LEDs are written on reporting calls only.
// Kept out of line, as the other channels are: its report buffer then takes stack only while
// it runs, not in the data-ready handler's frame beside another channel's.
__attribute__((noinline)) double adc_calculate_internal_temperature(uint8_t msb, uint8_t lsb) {
    static uint16_t message_reduction = 0;
    char buffer[REPORT_BUFFER_SIZE];

    // 14-bit two's-complement code, left-justified: the two low bits carry nothing.
    uint16_t sample = static_cast<uint16_t>((msb * 256 + lsb) >> 2);
    message_reduction++;
    const bool report = message_reduction == ADC_MESSAGE_REDUCTION2;

    double temperature;
    bool negative;
    bool out_of_range;
    if (sample < TEMP_BORDER) {
        negative = false;
        temperature = static_cast<double>(sample) * TEMP_STEP;
        out_of_range = sample >= 3200; // +100 degC and above
    } else {
        // Sign-extend to 16 bits and negate: sample becomes the magnitude, 1..8192.
        negative = true;
        sample = static_cast<uint16_t>(0U - static_cast<uint16_t>(sample + TEMP_CORRECT));
        temperature = static_cast<double>(sample) * -TEMP_STEP;
        out_of_range = sample > TEMP_MINUS_SIXTY; // below -60 degC
    }

    if (!report) {
        return temperature;
    }

    if (!out_of_range) {
        led_green_on();
        message_reduction = 0;
        snprintf(buffer, sizeof buffer, "\t Internal temperature\t =  %+4.4f dC", temperature);
        debug(buffer);
        snprintf(buffer, sizeof buffer,
                 negative ? "\t%+4.0f sample in DEC" : "\t%+4.0f  sample in DEC",
                 static_cast<double>(sample));
        debug(buffer);
        snprintf(buffer, sizeof buffer, "\t%4x sample in HEX\n\r", static_cast<int>(sample));
        debug(buffer);
    } else {
        led_green_off();
        led_red_on();
        message_reduction = 0;
        snprintf(buffer, sizeof buffer, "\t Internal temperature =  %+4.4f dC", temperature);
        debug(buffer);
        debug(negative ? "\tTEMPERATURE IS VERY LOW!!!\n\r" : "\tTEMPERATURE IS VERY HIGH!!!\n\r");
        led_red_off_when_sent();
    }
    return temperature;
}
