<?xml version="1.0" encoding="UTF-8"?>
<!-- Log-on page: user name, password and language; the mail with a link
     to set a new password when the domain allows it. Works without script. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Sign in$]</xsl:with-param>
      <xsl:with-param name="shape">single</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:variable name="query" select="Document/URLPARAMETERS"/>
    <xsl:if test="InvalidLogin = '1'">
      <xsl:call-template name="qm-message">
        <xsl:with-param name="kind">error</xsl:with-param>
        <xsl:with-param name="text">[$The user name or password is not correct.$]</xsl:with-param>
      </xsl:call-template>
    </xsl:if>
    <xsl:if test="$query/EXPIRED != '' and $query/EXPIRED != '0' and not(InvalidLogin = '1')">
      <xsl:call-template name="qm-message">
        <xsl:with-param name="text">[$Your session has ended. Please sign in again.$]</xsl:with-param>
      </xsl:call-template>
    </xsl:if>
    <!-- One answer, whether or not the name is an account's. -->
    <xsl:if test="EmailedPassword = '1'">
      <xsl:call-template name="qm-message">
        <xsl:with-param name="text">[$If the name is that of an account that may use it, a link to set a new password has been mailed to the account's address.$]</xsl:with-param>
      </xsl:call-template>
    </xsl:if>

    <p class="qm-login-logo"><img id="qm-login-logo" src="Quillmere.dll?view=custom_file&amp;type=0" alt=""/></p>
    <form class="qm-form" method="post" action="Quillmere.dll?view=login" id="qm-login">
      <xsl:call-template name="qm-field">
        <xsl:with-param name="id">username</xsl:with-param>
        <xsl:with-param name="label">[$User name or e-mail address$]</xsl:with-param>
        <xsl:with-param name="autocomplete">username</xsl:with-param>
        <xsl:with-param name="value" select="$query/USERNAME"/>
        <xsl:with-param name="required">1</xsl:with-param>
      </xsl:call-template>
      <xsl:call-template name="qm-field">
        <xsl:with-param name="id">password</xsl:with-param>
        <xsl:with-param name="label">[$Password$]</xsl:with-param>
        <xsl:with-param name="type">password</xsl:with-param>
        <xsl:with-param name="autocomplete">current-password</xsl:with-param>
      </xsl:call-template>
      <xsl:if test="Language">
        <div class="qm-field">
          <label for="Lang">[$Language$]</label>
          <select id="Lang" name="Lang">
            <xsl:for-each select="Language">
              <option value="{Code}">
                <xsl:if test="Code = $qm-lang"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>
                <xsl:value-of select="Name"/>
              </option>
            </xsl:for-each>
          </select>
        </div>
      </xsl:if>
      <xsl:if test="$query/REQUESTEDPAGE != ''">
        <input type="hidden" name="RequestedPage" value="{$query/REQUESTEDPAGE}"/>
      </xsl:if>
      <div class="qm-actions">
        <button type="submit" class="qm-button">[$Sign in$]</button>
        <xsl:if test="AllowLostPasswordLink = '1'">
          <button type="submit" class="qm-button qm-button-plain" formnovalidate="formnovalidate"
                  formaction="Quillmere.dll?view=login&amp;forgotPassword=1">[$Mail me a link to set a new password$]</button>
        </xsl:if>
      </div>
    </form>
  </xsl:template>
</xsl:stylesheet>
