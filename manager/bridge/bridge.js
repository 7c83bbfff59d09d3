// The page's command bridge, injected into the top frame at document start (user scripts are not
// subject to the page's policy). The page calls corvalinthBridge.invoke(name, args); a rejection
// carries one text, whatever shape WebKit gives the error.
//
// WebKit gives no answer at all to a message it cannot copy (a function, a value nested too deep
// for its serializer): the page's promise would never settle. So the arguments are checked here,
// before anything is posted, and refused at once.
(() => {
  const handler = window.webkit.messageHandlers.corvalinth;
  // The commands take flat objects of strings; these bounds leave room and stop at once on
  // anything built to exhaust the serializer (deep chains, or a few arrays that hold themselves).
  const MAX_DEPTH = 32;
  const MAX_VALUES = 10000;

  const isPlainObject = (v) => {
    const proto = Object.getPrototypeOf(v);
    return proto === Object.prototype || proto === null;
  };

  // True when value is JSON data within the bounds: strings, numbers, booleans and null, in
  // arrays and plain objects with data properties only (a getter could answer differently later).
  const isPassable = (value) => {
    const stack = [[value, 0]];
    let seen = 0;
    try {
      while (stack.length > 0) {
        const [v, depth] = stack.pop();
        if (++seen > MAX_VALUES) return false;
        if (v === null || typeof v === 'string' || typeof v === 'boolean' || typeof v === 'number') continue;
        if (typeof v !== 'object' || depth >= MAX_DEPTH) return false;
        if (!Array.isArray(v) && !isPlainObject(v)) return false;
        for (const key of Object.keys(v)) {
          const d = Object.getOwnPropertyDescriptor(v, key);
          if (!d || !('value' in d)) return false;
          stack.push([d.value, depth + 1]);
        }
      }
    } catch {
      return false; // a proxy whose traps throw
    }
    return true;
  };

  const invalid = (text) => Promise.reject(text);

  const invoke = (name, args) => {
    if (typeof name !== 'string') return invalid('invalid command name: not a string');
    const given = args === undefined ? {} : args;
    if (given === null || typeof given !== 'object' || Array.isArray(given) || !isPlainObject(given)) {
      return invalid('invalid args for command `' + name + '`: not an object');
    }
    for (const key of Object.keys(given)) {
      const d = Object.getOwnPropertyDescriptor(given, key);
      if (!d || !('value' in d) || !isPassable(d.value)) {
        return invalid('invalid args `' + key + '` for command `' + name + '`: not a value the bridge can pass');
      }
    }
    return handler.postMessage({ cmd: name, args: given }).catch((e) => {
      throw e && typeof e.message === 'string' ? e.message : String(e);
    });
  };
  Object.defineProperty(window, 'corvalinthBridge', { value: Object.freeze({ invoke }) });
})();
