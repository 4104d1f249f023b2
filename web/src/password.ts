import type { MessageKey } from './i18n';

/**
 * The server's password rules, checked before sending: set-up answers a
 * refused password without saying which rule it broke.
 */
export function passwordProblem(password: string): MessageKey | null {
  if ([...password].length < 8) return 'password.short';
  if (new TextEncoder().encode(password).length > 72) return 'password.long';
  if (!/[\p{P}\p{S}]/u.test(password)) return 'password.special';
  return null;
}
