// The guest's glue around QuickJS: reads a request {"input", "source"},
// evaluates the source as the module "step.js", calls its exported
// run(input) and leaves one JSON answer:
//   {"ok": <what run returned>}  or  {"error": <text>, "kind": <kind>}
// Built twice: plain, and with GUEST_FILES for the guest that can read the
// file the step before passed on.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "heap.h"
#include "host.h"
#include "quickjs.h"

// JavaScript's share of the shadow stack (its size is GUEST_SHADOW_STACK);
// the rest is for the C code that runs between the engine's checks.
#define GUEST_JS_STACK (GUEST_SHADOW_STACK - 64 * 1024)

static const char run_missing[] =
    "the code must export a run function: export function run(input) { \xE2\x80\xA6 }";
static const char not_an_object[] = "run() must return an object, such as { total: 3 }";
static const char out_of_memory_answer[] = "{\"error\":\"out of memory\",\"kind\":\"memory\"}";

static JSRuntime* rt;
static JSContext* ctx;
// The built-in String and Promise, kept before any script can replace them.
static JSValue string_function;
static JSValue promise_function;

// ---- the answer ----

static char* answer_buf;
static size_t answer_len;

static void set_answer(char* buf, size_t len) {
  if (answer_buf != out_of_memory_answer) free(answer_buf);
  answer_buf = buf;
  answer_len = len;
}

// When even the answer can't be allocated.
static void set_out_of_memory(void) { set_answer((char*)out_of_memory_answer, sizeof out_of_memory_answer - 1); }

// The engine writes a lone surrogate as the three bytes ED A0..BF xx, which
// are not UTF-8: in error texts they become U+FFFD.
static int is_lone_surrogate(const char* s, size_t n, size_t i) {
  return (unsigned char)s[i] == 0xED && i + 2 < n && (unsigned char)s[i + 1] >= 0xA0;
}

static size_t json_quoted_size(const char* s, size_t n) {
  size_t size = 2;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') size += 2;
    else if (c < 0x20) size += 6;
    else if (is_lone_surrogate(s, n, i)) size += 6, i += 2;
    else size += 1;
  }
  return size;
}

static char* json_quote(char* out, const char* s, size_t n) {
  static const char hex[] = "0123456789abcdef";
  *out++ = '"';
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)s[i];
    char esc = 0;
    switch (c) {
      case '"': esc = '"'; break;
      case '\\': esc = '\\'; break;
      case '\b': esc = 'b'; break;
      case '\f': esc = 'f'; break;
      case '\n': esc = 'n'; break;
      case '\r': esc = 'r'; break;
      case '\t': esc = 't'; break;
    }
    if (esc) {
      *out++ = '\\';
      *out++ = esc;
    } else if (c < 0x20) {
      memcpy(out, "\\u00", 4);
      out[4] = hex[c >> 4];
      out[5] = hex[c & 15];
      out += 6;
    } else if (is_lone_surrogate(s, n, i)) {
      memcpy(out, "\\ufffd", 6);
      out += 6;
      i += 2;
    } else {
      *out++ = (char)c;
    }
  }
  *out++ = '"';
  return out;
}

// {"error": prefix + detail, "kind": kind}
static void set_error2(const char* kind, const char* prefix, const char* detail, size_t detail_len) {
  static const char head[] = "{\"error\":";
  static const char mid[] = ",\"kind\":\"";
  size_t prefix_len = strlen(prefix), kind_len = strlen(kind);
  char* text = malloc(prefix_len + detail_len + 1);
  if (!text) {
    set_out_of_memory();
    return;
  }
  memcpy(text, prefix, prefix_len);
  memcpy(text + prefix_len, detail, detail_len);
  size_t text_len = prefix_len + detail_len;
  char* buf = malloc(sizeof head - 1 + json_quoted_size(text, text_len) + sizeof mid - 1 + kind_len + 3);
  if (!buf) {
    free(text);
    set_out_of_memory();
    return;
  }
  char* p = buf;
  memcpy(p, head, sizeof head - 1);
  p = json_quote(p + sizeof head - 1, text, text_len);
  free(text);
  memcpy(p, mid, sizeof mid - 1);
  p += sizeof mid - 1;
  memcpy(p, kind, kind_len);
  p += kind_len;
  *p++ = '"';
  *p++ = '}';
  *p = '\0';
  set_answer(buf, (size_t)(p - buf));
}

static void set_error(const char* kind, const char* text) { set_error2(kind, "", text, strlen(text)); }

static void set_ok(const char* json, size_t n) {
  static const char head[] = "{\"ok\":";
  char* buf = malloc(sizeof head - 1 + n + 2);
  if (!buf) {
    set_out_of_memory();
    return;
  }
  memcpy(buf, head, sizeof head - 1);
  memcpy(buf + sizeof head - 1, json, n);
  buf[sizeof head - 1 + n] = '}';
  buf[sizeof head + n] = '\0';
  set_answer(buf, sizeof head + n);
}

// ---- errors ----

static int is_utf8(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) extra = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) extra = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) extra = 3, cp = c & 0x07;
    else return 0;
    if (n - i <= extra) return 0;
    for (size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return 0;
    i += extra + 1;
  }
  return 1;
}

// The engine's own error of that name with exactly this message.
static int is_engine_error(JSValueConst e, const char* error_name, const char* message) {
  if (!JS_IsError(ctx, e)) return 0;
  JSValue name = JS_GetPropertyStr(ctx, e, "name");
  JSValue msg = JS_GetPropertyStr(ctx, e, "message");
  const char* n = JS_ToCString(ctx, name);
  const char* m = JS_ToCString(ctx, msg);
  int yes = n && m && strcmp(n, error_name) == 0 && strcmp(m, message) == 0;
  JS_FreeCString(ctx, n);
  JS_FreeCString(ctx, m);
  JS_FreeValue(ctx, name);
  JS_FreeValue(ctx, msg);
  return yes;
}

// Turns the pending exception into the answer: the engine running out of
// its heap or its stack, or else `kind` with prefix + the exception's text.
static void answer_exception(const char* kind, const char* prefix) {
  JSValue e = JS_GetException(ctx);
  // Reading the exception may need a little heap; the script is done.
  JS_SetMemoryLimit(rt, (size_t)-1);
  if (JS_IsNull(e) || is_engine_error(e, "InternalError", "out of memory")) {
    set_error("memory", "out of memory");
  } else if (is_engine_error(e, "InternalError", "stack overflow") ||
             is_engine_error(e, "SyntaxError", "stack overflow")) {
    // The parsers (JSON's, eval's) say it as a SyntaxError.
    set_error("stack", "stack overflow");
  } else {
    size_t n;
    const char* text = JS_ToCStringLen(ctx, &n, e);
    if (text) {
      set_error2(kind, prefix, text, n);
      JS_FreeCString(ctx, text);
    } else {
      JS_FreeValue(ctx, JS_GetException(ctx));
      set_error(kind, "it failed");
    }
  }
  JS_FreeValue(ctx, e);
}

// ---- what the script sees ----

// One piece of a log line: texts as they are, plain objects and arrays as
// JSON, everything else (and what JSON can't write) as String() writes it.
static JSValue log_piece(JSValueConst v) {
  if (JS_IsString(v)) return JS_DupValue(ctx, v);
  if (JS_IsObject(v) && !JS_IsFunction(ctx, v) && !JS_IsError(ctx, v)) {
    JSValue json = JS_JSONStringify(ctx, v, JS_UNDEFINED, JS_UNDEFINED);
    if (JS_IsString(json)) return json;
    if (JS_IsException(json)) JS_FreeValue(ctx, JS_GetException(ctx));
    else JS_FreeValue(ctx, json);
  }
  return JS_Call(ctx, string_function, JS_UNDEFINED, 1, &v);
}

// log(...values): one line, the values joined by spaces.
static JSValue js_log(JSContext* c, JSValueConst this_val, int argc, JSValueConst* argv) {
  (void)this_val;
  char* line = NULL;
  size_t len = 0;
  for (int i = 0; i < argc; ++i) {
    JSValue piece = log_piece(argv[i]);
    if (JS_IsException(piece)) {
      js_free(c, line);
      return piece;
    }
    size_t n;
    const char* text = JS_ToCStringLen(c, &n, piece);
    JS_FreeValue(c, piece);
    char* longer = text ? js_realloc(c, line, len + (i > 0) + n + 1) : NULL;
    if (!longer) {
      JS_FreeCString(c, text);
      js_free(c, line);
      return JS_EXCEPTION;
    }
    line = longer;
    if (i > 0) line[len++] = ' ';
    memcpy(line + len, text, n);
    len += n;
    JS_FreeCString(c, text);
  }
  host_log(line ? line : "", len);
  js_free(c, line);
  return JS_UNDEFINED;
}

#ifdef GUEST_FILES
static const char no_handle[] = "files.read needs a file from the step before (its handle)";

static JSValue throw_message(JSContext* c, const char* text, size_t n) {
  JSValue err = JS_NewError(c);
  if (JS_IsException(err)) return err;
  JSValue msg = JS_NewStringLen(c, text, n);
  if (JS_IsException(msg)) {
    JS_FreeValue(c, err);
    return msg;
  }
  JS_DefinePropertyValueStr(c, err, "message", msg, JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
  return JS_Throw(c, err);
}

// files.read(input): the text of the file behind input.handle, or throws
// the reason it can't be had.
static JSValue js_files_read(JSContext* c, JSValueConst this_val, int argc, JSValueConst* argv) {
  (void)this_val;
  JSValue handle = JS_UNDEFINED;
  if (argc > 0 && JS_IsObject(argv[0])) {
    handle = JS_GetPropertyStr(c, argv[0], "handle");
    if (JS_IsException(handle)) return handle;
  }
  if (!JS_IsString(handle)) {
    JS_FreeValue(c, handle);
    return throw_message(c, no_handle, sizeof no_handle - 1);
  }
  size_t handle_len;
  const char* h = JS_ToCStringLen(c, &handle_len, handle);
  JS_FreeValue(c, handle);
  if (!h) return JS_EXCEPTION;
  int64_t r = host_read(h, handle_len);
  JS_FreeCString(c, h);
  size_t n = r >= 0 ? (size_t)r : (size_t)(-(r + 1));
  char* text = js_malloc(c, n + 1);
  if (!text) return JS_EXCEPTION;
  host_take(text);
  JSValue result = r >= 0 ? JS_NewStringLen(c, text, n) : throw_message(c, text, n);
  js_free(c, text);
  return result;
}
#endif

static int add_globals(void) {
  JSValue global = JS_GetGlobalObject(ctx);
  string_function = JS_GetPropertyStr(ctx, global, "String");
  promise_function = JS_GetPropertyStr(ctx, global, "Promise");
  int ok = JS_IsFunction(ctx, string_function) && JS_IsFunction(ctx, promise_function) &&
           JS_SetPropertyStr(ctx, global, "log", JS_NewCFunction(ctx, js_log, "log", 0)) >= 0;
#ifdef GUEST_FILES
  if (ok) {
    JSValue files = JS_NewObject(ctx);
    ok = !JS_IsException(files) &&
         JS_SetPropertyStr(ctx, files, "read", JS_NewCFunction(ctx, js_files_read, "read", 1)) >= 0 &&
         JS_SetPropertyStr(ctx, global, "files", files) >= 0;
  }
#endif
  JS_FreeValue(ctx, global);
  return ok;
}

int guest_init(void) {
  rt = heap_new_runtime();
  ctx = rt ? JS_NewContext(rt) : NULL;
  if (!ctx) {
    set_error("internal", "couldn't start JavaScript");
    return 0;
  }
  JS_SetMaxStackSize(rt, GUEST_JS_STACK);
  if (!add_globals()) {
    answer_exception("internal", "couldn't set up: ");
    return 0;
  }
  return 1;
}

// ---- one run ----

// How the promise of an async run settled: 0 not yet, 1 fulfilled,
// 2 rejected, with its value or reason.
static int settled;
static JSValue settled_with;

static JSValue js_settle(JSContext* c, JSValueConst this_val, int argc, JSValueConst* argv, int how) {
  (void)this_val;
  settled = how;
  settled_with = JS_DupValue(c, argc > 0 ? argv[0] : JS_UNDEFINED);
  return JS_UNDEFINED;
}

// An async run's promise, waited for: the jobs the script queued run until
// it settles (nothing else can settle it: there are no timers). Answers the
// value it was fulfilled with, or throws the reason it was rejected for; a
// promise left pending stays as it is. Takes `result`.
static JSValue await_result(JSValue result) {
  if (JS_IsException(result)) return result;
  int is_promise = JS_IsInstanceOf(ctx, result, promise_function);
  if (is_promise == 0) return result;
  if (is_promise < 0) {
    JS_FreeValue(ctx, result);
    return JS_EXCEPTION;
  }
  JSValue handlers[2] = {JS_NewCFunctionMagic(ctx, js_settle, "fulfilled", 1, JS_CFUNC_generic_magic, 1),
                         JS_NewCFunctionMagic(ctx, js_settle, "rejected", 1, JS_CFUNC_generic_magic, 2)};
  JSValue then = JS_GetPropertyStr(ctx, result, "then");
  JSValue chained = JS_Call(ctx, then, result, 2, (JSValueConst*)handlers);
  JS_FreeValue(ctx, then);
  JS_FreeValue(ctx, handlers[0]);
  JS_FreeValue(ctx, handlers[1]);
  if (JS_IsException(chained)) {
    JS_FreeValue(ctx, result);
    return chained;
  }
  JS_FreeValue(ctx, chained);
  JSContext* job_ctx;
  int ran;
  settled = 0;
  while (!settled && (ran = JS_ExecutePendingJob(rt, &job_ctx)) != 0) {
    if (ran < 0) {
      JS_FreeValue(ctx, result);
      return JS_EXCEPTION;
    }
  }
  if (!settled) return result;
  JS_FreeValue(ctx, result);
  return settled == 1 ? settled_with : JS_Throw(ctx, settled_with);
}

// Evaluates the request's source as the module "step.js" and gives its
// exported run function; or answers why there is none and gives 0.
static int load_run_function(JSValueConst request, JSValue* run) {
  JSValue source = JS_GetPropertyStr(ctx, request, "source");
  if (!JS_IsString(source)) {
    JS_FreeValue(ctx, source);
    set_error("internal", "no source");
    return 0;
  }
  size_t source_len;
  const char* text = JS_ToCStringLen(ctx, &source_len, source);
  JS_FreeValue(ctx, source);
  if (!text) {
    answer_exception("internal", "");
    return 0;
  }
  JSValue module = JS_Eval(ctx, text, source_len, "step.js", JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_COMPILE_ONLY);
  JS_FreeCString(ctx, text);
  if (JS_IsException(module)) {
    answer_exception("script", "");
    return 0;
  }
  JSModuleDef* def = JS_VALUE_GET_PTR(module);
  JSValue done = JS_EvalFunction(ctx, module);
  if (JS_IsException(done)) {
    answer_exception("script", "");
    return 0;
  }
  JS_FreeValue(ctx, done);
  JSValue ns = JS_GetModuleNamespace(ctx, def);
  if (JS_IsException(ns)) {
    answer_exception("internal", "the sandbox's JavaScript engine failed: ");
    return 0;
  }
  *run = JS_GetPropertyStr(ctx, ns, "run");
  JS_FreeValue(ctx, ns);
  if (JS_IsException(*run)) {
    answer_exception("script", "");
    return 0;
  }
  if (!JS_IsFunction(ctx, *run)) {
    JS_FreeValue(ctx, *run);
    set_error("script", run_missing);
    return 0;
  }
  return 1;
}

// The answer for what run returned: its JSON, when it is an object and the
// JSON fits the output limit. Takes `result`.
static void answer_result(JSValue result, uint32_t output_limit) {
  // A promise still pending is no object to return.
  JSValue json = JS_UNDEFINED;
  if (JS_IsObject(result) && !JS_IsFunction(ctx, result) && JS_IsInstanceOf(ctx, result, promise_function) == 0)
    json = JS_JSONStringify(ctx, result, JS_UNDEFINED, JS_UNDEFINED);
  JS_FreeValue(ctx, result);
  if (JS_IsException(json)) {
    answer_exception("script", "");
    return;
  }
  // Not an object, or one whose toJSON gave nothing.
  if (!JS_IsString(json)) {
    JS_FreeValue(ctx, json);
    set_error("script", not_an_object);
    return;
  }
  size_t n;
  const char* out = JS_ToCStringLen(ctx, &n, json);
  JS_FreeValue(ctx, json);
  if (!out) {
    answer_exception("script", "");
    return;
  }
  if (n > output_limit) {
    char message[96];
    snprintf(message, sizeof message, "its output is %lu KB; the limit is %lu KB", (unsigned long)(n / 1024),
             (unsigned long)(output_limit / 1024));
    set_error("output", message);
  } else {
    set_ok(out, n);
  }
  JS_FreeCString(ctx, out);
}

static void run_script(JSValueConst request, uint32_t output_limit) {
  JSValue run;
  if (!load_run_function(request, &run)) return;
  JSValue input = JS_GetPropertyStr(ctx, request, "input");
  JSValue result = await_result(JS_Call(ctx, run, JS_UNDEFINED, 1, (JSValueConst*)&input));
  JS_FreeValue(ctx, input);
  JS_FreeValue(ctx, run);
  if (JS_IsException(result)) answer_exception("script", "");
  else answer_result(result, output_limit);
}

void guest_run(const char* request, size_t length, uint32_t heap_limit, uint32_t output_limit,
               const char** answer, size_t* answer_length) {
  if (!is_utf8((const unsigned char*)request, length)) {
    set_error("internal", "the request wasn't text");
  } else if (ctx || guest_init()) {
    JS_UpdateStackTop(rt);
    JS_SetMemoryLimit(rt, heap_limit);
    JSValue req = JS_ParseJSON(ctx, request, length, "request");
    if (JS_IsException(req)) {
      answer_exception("internal", "the request wasn't JSON: ");
    } else {
      if (JS_IsObject(req)) run_script(req, output_limit);
      else set_error("internal", "no source");
      JS_FreeValue(ctx, req);
    }
  }
#ifndef __wasm__
  // The WebAssembly instance is dropped after one run; natively each run
  // makes a new engine.
  if (ctx) {
    JS_FreeValue(ctx, string_function);
    JS_FreeValue(ctx, promise_function);
    JS_FreeContext(ctx);
  }
  if (rt) JS_FreeRuntime(rt);
  heap_release();
  ctx = NULL;
  rt = NULL;
#endif
  *answer = answer_buf;
  *answer_length = answer_len;
}

double js_host_random(void) { return host_random(); }

#ifdef __wasm__
__attribute__((export_name("initialize_guest"))) void guest_initialize_export(void) {
  if (!guest_init()) __builtin_trap();
}

// The request buffer gets a zero byte after `length`: the engine's JSON
// reader wants one.
__attribute__((export_name("alloc"))) char* guest_alloc(uint32_t length) {
  char* p = malloc((size_t)length + 1);
  if (p) p[length] = '\0';
  return p;
}

__attribute__((export_name("run"))) uint64_t guest_run_export(const char* request, uint32_t length,
                                                              uint32_t heap_limit, uint32_t output_limit) {
  const char* answer;
  size_t n;
  guest_run(request, length, heap_limit, output_limit, &answer, &n);
  return ((uint64_t)(uintptr_t)answer << 32) | n;
}
#endif
