/* The sample values of the voices apu_play.c plays; shared with the host test that predicts the output.
   No value at frame 0 is zero, so the first sounding frame of the capture is where the voices began. */
#ifndef APU_PLAY_SAMPLES_H
#define APU_PLAY_SAMPLES_H

#include <stdint.h>

#define VOICE0_FRAMES 9600u   /* 200 ms */
#define VOICE1_FRAMES 12000u  /* 250 ms */
#define VOICE1_SEGMENT0 4800u

static inline int16_t voice0_sample(uint32_t i) { return (int16_t)(1000 + (int32_t)((i * 37u) % 16000u) - 8000); }
static inline int16_t voice1_left(uint32_t i) { return (int16_t)(3000 + (int32_t)((i * 53u) % 20000u) - 10000); }
static inline int16_t voice1_right(uint32_t i) { return (int16_t)((int32_t)((i * 101u) % 30000u) - 14000); }

#endif
