// The built-in "util" module of the script environment, written here because the interpreter
// has no node runtime: format and inspect follow node's output for the values scripts print
// (primitives, arrays, plain objects, dates, errors, functions, regular expressions), and the
// classic type predicates are provided. The last expression is the module's exports.
(function () {
  'use strict';
  var toStr = Object.prototype.toString;
  function isArray(v) { return Array.isArray(v); }
  function isBoolean(v) { return typeof v === 'boolean'; }
  function isNull(v) { return v === null; }
  function isNullOrUndefined(v) { return v === null || v === undefined; }
  function isNumber(v) { return typeof v === 'number'; }
  function isString(v) { return typeof v === 'string'; }
  function isUndefined(v) { return v === undefined; }
  function isObject(v) { return v !== null && typeof v === 'object'; }
  function isFunction(v) { return typeof v === 'function'; }
  function isPrimitive(v) { return v === null || (typeof v !== 'object' && typeof v !== 'function'); }
  function isDate(v) { return toStr.call(v) === '[object Date]'; }
  function isRegExp(v) { return toStr.call(v) === '[object RegExp]'; }
  function isError(v) { return toStr.call(v) === '[object Error]' || v instanceof Error; }

  function quote(s) {
    return "'" + s.replace(/\\/g, '\\\\').replace(/'/g, "\\'").replace(/\n/g, '\\n') + "'";
  }
  function formatNumber(n) { return (n === 0 && 1 / n < 0) ? '-0' : String(n); }
  function keyText(k) { return /^[A-Za-z_$][A-Za-z0-9_$]*$/.test(k) ? k : quote(k); }

  function inspectValue(v, depth, seen) {
    if (v === undefined) return 'undefined';
    if (v === null) return 'null';
    switch (typeof v) {
      case 'string': return quote(v);
      case 'number': return formatNumber(v);
      case 'boolean': return String(v);
      case 'function': return '[Function' + (v.name ? ': ' + v.name : ' (anonymous)') + ']';
    }
    if (isDate(v)) return isNaN(v.getTime()) ? 'Invalid Date' : v.toISOString();
    if (isRegExp(v)) return String(v);
    if (isError(v)) return v.stack || String(v);
    if (seen.indexOf(v) >= 0) return '[Circular]';
    var array = isArray(v);
    if (depth > 2) return array ? '[Array]' : '[Object]';
    seen.push(v);
    var parts = [];
    var keys = Object.keys(v);
    var i;
    if (array) {
      for (i = 0; i < v.length; i++) parts.push(inspectValue(v[i], depth + 1, seen));
      for (i = 0; i < keys.length; i++) {
        if (!/^(0|[1-9][0-9]*)$/.test(keys[i])) {
          parts.push(keyText(keys[i]) + ': ' + inspectValue(v[keys[i]], depth + 1, seen));
        }
      }
    } else {
      for (i = 0; i < keys.length; i++) {
        parts.push(keyText(keys[i]) + ': ' + inspectValue(v[keys[i]], depth + 1, seen));
      }
    }
    seen.pop();
    if (parts.length === 0) return array ? '[]' : '{}';
    var open = array ? '[' : '{';
    var close = array ? ']' : '}';
    var oneLine = open + ' ' + parts.join(', ') + ' ' + close;
    if (oneLine.length <= 72) return oneLine;
    var pad = new Array(depth + 2).join('  ');
    return open + '\n' + pad + '  ' + parts.join(',\n' + pad + '  ') + '\n' + pad + close;
  }

  function inspect(v) { return inspectValue(v, 0, []); }

  function format(f) {
    var args = arguments;
    var i = 1;
    var out;
    if (typeof f !== 'string') {
      var all = [];
      for (var j = 0; j < args.length; j++) {
        all.push(typeof args[j] === 'string' ? args[j] : inspect(args[j]));
      }
      return all.join(' ');
    }
    out = f.replace(/%[sdifjoO%]/g, function (m) {
      if (m === '%%') return '%';
      if (i >= args.length) return m;
      var a = args[i++];
      switch (m) {
        case '%s':
          if (typeof a === 'number') return formatNumber(a);
          return isPrimitive(a) ? String(a) : inspect(a);
        case '%d': return typeof a === 'object' && a !== null ? 'NaN' : formatNumber(Number(a));
        case '%i': return String(parseInt(a, 10));
        case '%f': return String(parseFloat(a));
        case '%j':
          try { return JSON.stringify(a); } catch (e) { return '[Circular]'; }
        default: return inspect(a);
      }
    });
    for (; i < args.length; i++) {
      out += ' ' + (typeof args[i] === 'string' ? args[i] : inspect(args[i]));
    }
    return out;
  }

  function inherits(ctor, superCtor) {
    ctor.super_ = superCtor;
    ctor.prototype = Object.create(superCtor.prototype, {
      constructor: { value: ctor, enumerable: false, writable: true, configurable: true }
    });
  }

  return {
    format: format,
    inspect: inspect,
    inherits: inherits,
    isArray: isArray,
    isBoolean: isBoolean,
    isNull: isNull,
    isNullOrUndefined: isNullOrUndefined,
    isNumber: isNumber,
    isString: isString,
    isUndefined: isUndefined,
    isObject: isObject,
    isFunction: isFunction,
    isPrimitive: isPrimitive,
    isDate: isDate,
    isRegExp: isRegExp,
    isError: isError
  };
})();
