/*
 * Holds the PTX source of three kernels and hands it out as one text. In fill and check a thread
 * starts at word ctaid * ntid + tid and steps by nctaid * ntid until n: with 2 blocks of 256
 * threads, thread 3 of block 1 visits words 259, 771, 1283. Both build the expected word with the
 * same instructions, which must stay equal to each other and to fill_word. Check counts with an
 * atomic add, since many threads share the counter. Burn runs 32 dependent fma steps per
 * iteration, four on each of eight accumulators, and with 0 iterations stores just the starting
 * sum.
 */
#include "modules/gpu_reintegration/cuda/kernels.hpp"

namespace velmora::gpu {
namespace {

// Written by hand, not generated: it must stay readable and reviewable against fill_word and the
// burn arithmetic. Arithmetic that the results depend on is spelled with an explicit rounding
// mode (.rn), which also stops the JIT from contracting mul and add into one fma.
//
// Burn constants: 0f33800000 = 2^-24, 0f3F000000..0f3F700000 = 0.5, 0.5625, ... 0.9375 (steps of
// 1/16), 0f3F7FFFFE = 1 - 2^-23, 0f33D6BF95 = 1.0e-7 (nearest float). The recurrence
// a = a * (1 - 2^-23) + 1e-7 moves every accumulator towards 1e-7 / 2^-23 = 0.8388608, so it never
// reaches an infinity, a NaN or a denormal, and the sum stored at the end keeps all eight chains.
constexpr char kPtx[] = R"ptx(.version 7.0
.target sm_52
.address_size 64

.visible .entry vlmr_fill(
	.param .u64 vlmr_fill_buf,
	.param .u64 vlmr_fill_n,
	.param .u64 vlmr_fill_base,
	.param .u32 vlmr_fill_pattern,
	.param .u32 vlmr_fill_mode
)
{
	.reg .pred %p<3>;
	.reg .b32 %r<10>;
	.reg .b64 %rd<11>;

	ld.param.u64 %rd1, [vlmr_fill_buf];
	ld.param.u64 %rd2, [vlmr_fill_n];
	ld.param.u64 %rd3, [vlmr_fill_base];
	ld.param.u32 %r1, [vlmr_fill_pattern];
	ld.param.u32 %r2, [vlmr_fill_mode];
	cvta.to.global.u64 %rd1, %rd1;
	mov.u32 %r3, %ctaid.x;
	mov.u32 %r4, %ntid.x;
	mov.u32 %r5, %tid.x;
	mov.u32 %r6, %nctaid.x;
	mul.wide.u32 %rd4, %r3, %r4;
	cvt.u64.u32 %rd5, %r5;
	add.u64 %rd4, %rd4, %rd5;
	mul.wide.u32 %rd6, %r6, %r4;
	setp.eq.u32 %p2, %r2, 0;
	setp.ge.u64 %p1, %rd4, %rd2;
	@%p1 bra fill_done;
fill_loop:
	mov.b32 %r7, %r1;
	@%p2 bra fill_store;
	add.u64 %rd7, %rd4, %rd3;
	cvt.u32.u64 %r8, %rd7;
	shr.u64 %rd8, %rd7, 32;
	cvt.u32.u64 %r9, %rd8;
	mul.lo.u32 %r9, %r9, 0x9E3779B9;
	xor.b32 %r7, %r8, %r9;
	xor.b32 %r7, %r7, %r1;
fill_store:
	shl.b64 %rd9, %rd4, 2;
	add.u64 %rd10, %rd1, %rd9;
	st.global.u32 [%rd10], %r7;
	add.u64 %rd4, %rd4, %rd6;
	setp.lt.u64 %p1, %rd4, %rd2;
	@%p1 bra fill_loop;
fill_done:
	ret;
}

.visible .entry vlmr_check(
	.param .u64 vlmr_check_buf,
	.param .u64 vlmr_check_n,
	.param .u64 vlmr_check_base,
	.param .u32 vlmr_check_pattern,
	.param .u32 vlmr_check_mode,
	.param .u64 vlmr_check_errors
)
{
	.reg .pred %p<4>;
	.reg .b32 %r<11>;
	.reg .b64 %rd<13>;

	ld.param.u64 %rd1, [vlmr_check_buf];
	ld.param.u64 %rd2, [vlmr_check_n];
	ld.param.u64 %rd3, [vlmr_check_base];
	ld.param.u32 %r1, [vlmr_check_pattern];
	ld.param.u32 %r2, [vlmr_check_mode];
	ld.param.u64 %rd11, [vlmr_check_errors];
	cvta.to.global.u64 %rd1, %rd1;
	cvta.to.global.u64 %rd11, %rd11;
	mov.u32 %r3, %ctaid.x;
	mov.u32 %r4, %ntid.x;
	mov.u32 %r5, %tid.x;
	mov.u32 %r6, %nctaid.x;
	mul.wide.u32 %rd4, %r3, %r4;
	cvt.u64.u32 %rd5, %r5;
	add.u64 %rd4, %rd4, %rd5;
	mul.wide.u32 %rd6, %r6, %r4;
	setp.eq.u32 %p2, %r2, 0;
	setp.ge.u64 %p1, %rd4, %rd2;
	@%p1 bra check_done;
check_loop:
	mov.b32 %r7, %r1;
	@%p2 bra check_load;
	add.u64 %rd7, %rd4, %rd3;
	cvt.u32.u64 %r8, %rd7;
	shr.u64 %rd8, %rd7, 32;
	cvt.u32.u64 %r9, %rd8;
	mul.lo.u32 %r9, %r9, 0x9E3779B9;
	xor.b32 %r7, %r8, %r9;
	xor.b32 %r7, %r7, %r1;
check_load:
	shl.b64 %rd9, %rd4, 2;
	add.u64 %rd10, %rd1, %rd9;
	ld.global.u32 %r10, [%rd10];
	setp.eq.u32 %p3, %r10, %r7;
	@%p3 bra check_next;
	atom.global.add.u64 %rd12, [%rd11], 1;
check_next:
	add.u64 %rd4, %rd4, %rd6;
	setp.lt.u64 %p1, %rd4, %rd2;
	@%p1 bra check_loop;
check_done:
	ret;
}

.visible .entry vlmr_burn(
	.param .u64 vlmr_burn_out,
	.param .u32 vlmr_burn_iters
)
{
	.reg .pred %p<2>;
	.reg .b32 %r<6>;
	.reg .f32 %f<16>;
	.reg .b64 %rd<4>;

	ld.param.u64 %rd1, [vlmr_burn_out];
	ld.param.u32 %r1, [vlmr_burn_iters];
	cvta.to.global.u64 %rd1, %rd1;
	mov.u32 %r2, %ctaid.x;
	mov.u32 %r3, %ntid.x;
	mov.u32 %r4, %tid.x;
	mad.lo.u32 %r5, %r2, %r3, %r4;
	cvt.rn.f32.u32 %f9, %r5;
	mul.rn.f32 %f9, %f9, 0f33800000;
	add.rn.f32 %f1, %f9, 0f3F000000;
	add.rn.f32 %f2, %f9, 0f3F100000;
	add.rn.f32 %f3, %f9, 0f3F200000;
	add.rn.f32 %f4, %f9, 0f3F300000;
	add.rn.f32 %f5, %f9, 0f3F400000;
	add.rn.f32 %f6, %f9, 0f3F500000;
	add.rn.f32 %f7, %f9, 0f3F600000;
	add.rn.f32 %f8, %f9, 0f3F700000;
	setp.eq.u32 %p1, %r1, 0;
	@%p1 bra burn_sum;
burn_loop:
	fma.rn.f32 %f1, %f1, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f2, %f2, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f3, %f3, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f4, %f4, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f5, %f5, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f6, %f6, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f7, %f7, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f8, %f8, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f1, %f1, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f2, %f2, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f3, %f3, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f4, %f4, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f5, %f5, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f6, %f6, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f7, %f7, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f8, %f8, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f1, %f1, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f2, %f2, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f3, %f3, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f4, %f4, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f5, %f5, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f6, %f6, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f7, %f7, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f8, %f8, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f1, %f1, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f2, %f2, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f3, %f3, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f4, %f4, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f5, %f5, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f6, %f6, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f7, %f7, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 %f8, %f8, 0f3F7FFFFE, 0f33D6BF95;
	sub.u32 %r1, %r1, 1;
	setp.ne.u32 %p1, %r1, 0;
	@%p1 bra burn_loop;
burn_sum:
	add.rn.f32 %f10, %f1, %f2;
	add.rn.f32 %f11, %f3, %f4;
	add.rn.f32 %f12, %f10, %f11;
	add.rn.f32 %f13, %f5, %f6;
	add.rn.f32 %f14, %f7, %f8;
	add.rn.f32 %f15, %f13, %f14;
	add.rn.f32 %f9, %f12, %f15;
	mul.wide.u32 %rd2, %r5, 4;
	add.u64 %rd3, %rd1, %rd2;
	st.global.f32 [%rd3], %f9;
	ret;
}
)ptx";

}  // namespace

// The length leaves out the terminating NUL, but the NUL still follows the text in the array, so
// data() can go to the driver as a C string. The array is static, so the view stays valid for the
// whole process. The entry names in the text must match kFillKernel, kCheckKernel and kBurnKernel,
// and the order and widths of the .param lines must match the parameter arrays built by the
// launching code, because the driver gets untyped pointers and cannot notice a 32-bit value passed
// where 64 bits are read.
std::string_view test_kernels_ptx() { return {kPtx, sizeof(kPtx) - 1}; }

}  // namespace velmora::gpu
