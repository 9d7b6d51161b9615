// The calling convention of the routines generated code calls (handlers, VM
// operations, primitives): stdcall on i386, where the callee pops its arguments; on
// x86-64 the one System V convention, so the marker is empty. VORN_REALIGN marks a
// routine that generated code calls and that the library's own stack-boundary option
// does not cover (test code): i386 generated code keeps the stack aligned to 4 bytes
// only, x86-64 code keeps the ABI's 16.
#pragma once

#if defined(__i386__)
#define VORN_STDCALL __attribute__((stdcall))
#define VORN_REALIGN __attribute__((force_align_arg_pointer))
#else
#define VORN_STDCALL
#define VORN_REALIGN
#endif
