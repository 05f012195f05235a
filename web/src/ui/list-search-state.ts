// What the list renderer needs to know of the search: whether the search field is open and what
// it holds. The views' state store provides it when it is made; until then lists show no search.
export interface ListSearchState {
  readonly visible: boolean;
  readonly query: string;
}

let source: () => ListSearchState = () => ({ visible: false, query: '' });

export function provideListSearchState(next: () => ListSearchState): void {
  source = next;
}

export function listSearchState(): ListSearchState {
  return source();
}
