  /* The charts' helpers that every page of the project shares; the build
  ** puts them into each page's script. */
  const SVG = "http://www.w3.org/2000/svg";
  const style = getComputedStyle(document.documentElement);

  function node(name, attributes, parent, text) {
    const element = document.createElementNS(SVG, name);
    for (const key in attributes)
      element.setAttribute(key, attributes[key]);
    if (text !== undefined)
      element.textContent = text;
    if (parent)
      parent.appendChild(element);
    return element;
  }

  /* A round step (1, 2 or 5 times a power of ten) that cuts range into
  ** about count parts. */
  function niceStep(range, count) {
    const rough = range / count || 1, power = Math.pow(10, Math.floor(Math.log10(rough)));
    const scaled = rough / power;
    return power * (scaled < 1.5 ? 1 : scaled < 3.5 ? 2 : scaled < 7.5 ? 5 : 10);
  }

