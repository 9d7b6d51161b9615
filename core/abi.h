// The calling convention of the routines generated code calls (handlers, VM
// operations, primitives): stdcall on i386, where the callee pops its arguments; on
// x86-64 the one System V convention, so the marker is empty.
#pragma once

#if defined(__i386__)
#define VORN_STDCALL __attribute__((stdcall))
#else
#define VORN_STDCALL
#endif
