import { expect, it } from 'vitest';
import { passwordProblem } from '../src/password';

it.each([
  ['seven!!', 'password.short'],
  ['lettersand1234', 'password.special'],
  ['with space 12', 'password.special'],
  ['eight ch!', null],
  ['密码密码密码密码+', null],
  ['x'.repeat(72) + '!', 'password.long'],
  ['€'.repeat(24), null],
  ['€'.repeat(25), 'password.long'],
])('%s', (password, want) => {
  expect(passwordProblem(password)).toBe(want);
});
