/*
 * ostrel: names and meanings of result codes, public C ABI of the library
 * ostrel_results (libostrel_results.so.0 on Linux, ostrel_results.dll on
 * Windows).
 *
 * One table holds every result code with a name of its own: the kit's, the
 * platform codes it passes on (COM, the device manager, the escape call, the
 * USB transport on Linux) and the outcomes that the layers tell apart
 * themselves (0x8004F1xx, which the nine libraries never return). The C++
 * layer, the Python package and the program take their names and messages
 * from here. The library needs no other library of the kit and no camera.
 *
 * The header compiles as C (C11) and as C++.
 */
#ifndef OSTREL_RESULTS_H
#define OSTREL_RESULTS_H

/**
 * @file results.h
 * @brief Names and meanings of result codes (ostrel_result_name(),
 * ostrel_result_message(), ostrel_result_text()): the library
 * `ostrel_results`.
 */

#include <ostrel/ostrel.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * The name of a result code: `"E_NOINTERFACE"` for a code of the table;
 * `"CAMERA"` for a camera's own PTP response code (#OSL_E_CAMERA) that the
 * table does not name; `"S_POSITIVE"` for another positive code (an escape
 * call that returned one); `"PLATFORM_ERROR"` for another negative one.
 *
 * @param result a result code, as a call returned it.
 * @return the name; never null, static text.
 */
OSL_API const char* OSL_CALL ostrel_result_name(OSL_RESULT result);

/**
 * What a result code means, one sentence without a final stop (for a
 * camera's code the general sentence; ostrel_result_text() names the PTP
 * code).
 *
 * @param result a result code, as a call returned it.
 * @return the meaning; never null, static text.
 */
OSL_API const char* OSL_CALL ostrel_result_message(OSL_RESULT result);

/**
 * The standard name of a PTP response code.
 *
 * @param code a PTP response code (the low 16 bits of #OSL_E_CAMERA).
 * @return its name, 0x2001 `"OK"` to 0x2020 `"Destination Unsupported"`
 *         (static text), or null for any other code.
 */
OSL_API const char* OSL_CALL ostrel_ptp_response_name(uint32_t code);

/**
 * The whole message of a result code, as the layers print it:
 * `"E_NOINTERFACE (0x80004002): the camera handle is not open, ..."`, and for
 * a camera's code `"CAMERA 0x2019 (Device Busy) (0xA0002019): the camera
 * refused the operation with PTP response code 0x2019, Device Busy"`.
 *
 * Writes at most @p size bytes into @p buffer, always NUL-terminated when
 * @p size is not 0 (a text that does not fit is cut), like snprintf.
 *
 * @param result a result code, as a call returned it.
 * @param buffer room for @p size bytes; may be null when @p size is 0.
 * @param size   bytes in @p buffer.
 * @return the length of the whole text without its NUL: the text was cut
 *         when this is @p size or more. Never more than 1023.
 */
OSL_API uint32_t OSL_CALL ostrel_result_text(OSL_RESULT result, char* buffer, uint32_t size);

/**
 * Every result code with a name of its own, in the table's order (a camera's
 * response codes are not listed one by one: see ostrel_ptp_response_name()).
 *
 * @param codes    room for @p capacity codes; the first min(total, capacity)
 *                 are written. May be null when @p capacity is 0.
 * @param capacity codes in @p codes.
 * @param count    receives the number of codes in the table.
 * @retval OSL_S_OK written.
 * @retval OSL_E_POINTER @p count is null, or @p codes is null and
 *         @p capacity is not 0; nothing is written.
 */
OSL_API OSL_RESULT OSL_CALL ostrel_result_list(OSL_RESULT* codes, uint32_t capacity, uint32_t* count);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_RESULTS_H */
