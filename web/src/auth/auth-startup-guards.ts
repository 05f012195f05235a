// User comparisons that decide whether a change of the auth state is a change of user.

/** The ids are equal; a null id never equals a user's id. */
export function isSameUser(currentUserId: string | null, nextUserId: string | null): boolean {
  return currentUserId === nextUserId;
}

/** True for the first application (nothing applied yet) and whenever the id differs. */
export function hasAuthUserChanged(previousUserId: string | null | undefined, nextUserId: string | null): boolean {
  return previousUserId === undefined || previousUserId !== nextUserId;
}
