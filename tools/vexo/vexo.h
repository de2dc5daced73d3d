/* vexo: the smoothing function for programs outside the system (libvexo.so, SONAME
 * libvexo.so.1). Link with -L<prefix>/lib -lvexo (and a run path to <prefix>/lib), or load
 * <prefix>/lib/libvexo.so with dlopen and look up "vexo".
 *
 * vexo returns values1[index] * values2[index] + values3[index], smoothed over successive
 * calls: x = previous * 0.98 + x * 0.02, the first call of a process unsmoothed. There is
 * one smoothing state per process, shared by every caller and index, without a lock. */
#ifndef ZARIX_VEXO_H
#define ZARIX_VEXO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

float vexo(const float* values1, const float* values2, const float* values3, int32_t index);

#ifdef __cplusplus
}
#endif

#endif
