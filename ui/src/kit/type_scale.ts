// The page's type sizes, smallest first, used as `text-<name>`. Each sets the
// font size only: the line height stays what the element's other classes and
// the inherited style give it.
export const TYPE_SCALE = {
  micro: "10px", // key caps, small uppercase captions
  eyebrow: "10.5px", // uppercase group and figure labels, chart axes
  caption: "11px", // footnotes, licence names, small tags
  detail: "11.5px", // the second line under an item, status lines, logs
  small: "12px", // card details, column heads, short notes
  note: "12.5px", // notes under a field, summary figures, configuration text
  body: "13px", // running text and controls
  label: "13.5px", // field labels and the names of listed items
  prompt: "14px", // the search box
  lead: "14.5px", // the product name, the large call to action
  title: "15px", // card and dialog titles
  heading: "19px", // a settings section's heading
  display: "23px", // the home screen's title
} as const;

export type TypeSize = keyof typeof TYPE_SCALE;
