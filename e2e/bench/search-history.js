// The history the search benchmark types into, the same texts in Quillory and in CopyQ (whose
// scripts run this file too, so it keeps to plain functions): one-liners, commands and paragraphs
// of several lines, as an everyday history holds. Four entries in five hold a beginning of the
// query word, of a length that goes round from entry to entry, so that every letter typed narrows
// the matches and changes the rows on screen; no other text holds the query's first letter.
var SEARCH_QUERY = 'kestrel';
var SEARCH_WORDS = (
  'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore et ' +
  'dolore magna aliqua ut enim ad minim veniam quis nostrud exercitation ullamco laboris nisi aliquip ex ' +
  'ea commodo consequat duis aute irure in reprehenderit voluptate velit esse cillum fugiat nulla pariatur'
).split(' ');

function searchHistoryText(i) {
  var length = 2 + ((i * 7) % 60);
  var words = [];
  for (var w = 0; w < length; w++) words.push(SEARCH_WORDS[(i * 3 + w * 5) % SEARCH_WORDS.length]);
  if (i % 5 !== 4) {
    var held = 1 + ((i * 5) % SEARCH_QUERY.length);
    words.splice(length >> 1, 0, SEARCH_QUERY.slice(0, held) + String(i % 97));
  }
  // Every sixth entry is a paragraph of several lines (no backslash escape: CopyQ's command line
  // would read it first).
  var newline = String.fromCharCode(10);
  var text = 'note ' + i + ':';
  for (var n = 0; n < words.length; n++) text += (i % 6 === 1 && n > 0 && n % 7 === 0 ? newline : ' ') + words[n];
  return text;
}
