// The page runs only inside the program's web view. Each route is rendered
// into a document of its own when the page is built, so a window shows its
// layout with its very first frame; the page's code then takes that markup
// over instead of building it anew.
export const ssr = true;
export const prerender = true;
