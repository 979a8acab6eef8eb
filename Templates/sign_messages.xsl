<?xml version="1.0" encoding="UTF-8"?>
<!-- Signing of a domain's outgoing mail: the options and the domain's selectors. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/settings.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Message signing$]</xsl:with-param>
      <xsl:with-param name="scripts">settings.js spam_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:variable name="qm-sign-domain" select="string(/root/Settings[@type='Signing']/@domain)"/>

  <xsl:template match="root" mode="content">
    <xsl:call-template name="qm-settings-page">
      <xsl:with-param name="extra">
        <xsl:if test="$qm-sign-domain != '0'">
          <h2>[$Selectors$]</h2>
          <table class="qm-table" id="qm-selectors">
            <thead><tr><th>[$Selector$]</th><th>[$Actions$]</th></tr></thead>
            <tbody>
              <xsl:for-each select="/root/Selector">
                <tr>
                  <td><a href="Quillmere.dll?view=sign_view_key&amp;domain={$qm-sign-domain}&amp;Selector={Name}"><xsl:value-of select="Name"/></a></td>
                  <td>
                    <button type="button" class="qm-button" data-qm-post="Delete" data-view="sign_selector"
                            data-query="domain={$qm-sign-domain}&amp;selector={Name}" data-done="[$Selector deleted.$]"
                            data-next="Quillmere.dll?view=sign_messages&amp;domain={$qm-sign-domain}">[$Delete$]</button>
                  </td>
                </tr>
              </xsl:for-each>
            </tbody>
          </table>
        </xsl:if>
      </xsl:with-param>
      <xsl:with-param name="actions">
        <xsl:choose>
          <xsl:when test="$qm-sign-domain != '0'">
            <xsl:call-template name="qm-new-selector"/>
          </xsl:when>
          <xsl:otherwise>
            <p id="qm-selectors-need-domain">[$Selectors belong to a domain: choose a domain first$]</p>
          </xsl:otherwise>
        </xsl:choose>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template name="qm-new-selector">
    <form class="qm-form" id="qm-new-selector" data-qm-fields="1" data-view="sign_selector"
          data-query="domain={$qm-sign-domain}" data-done="[$Selector created.$]"
          data-next="Quillmere.dll?view=sign_messages&amp;domain={$qm-sign-domain}">
      <div class="qm-field">
        <label for="qm-selector-name">[$New selector$]</label>
        <input type="text" id="qm-selector-name" name="val" data-qm-field="1" required="required"/>
      </div>
      <div class="qm-actions">
        <button type="submit" class="qm-button">[$Create$]</button>
      </div>
    </form>
  </xsl:template>
</xsl:stylesheet>
